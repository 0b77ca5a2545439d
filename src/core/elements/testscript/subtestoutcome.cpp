// The spec of the subtest element.
#include "elements/testscript/subtestoutcome.h"

#include "elements/names.h"
#include "elements/testscript/basetestoutcome.h"
#include "elements/testscript/outcome_ids.h"

namespace kiv {

// Describes a subtest as data on top of BaseTestOutcome. The one constructor parameter fills
// `subtcid`, and the init step writes the same value into the init-info's id record through
// fill_id_record, which throws on nil. Look-ups by id compare `subtcid`, while repr prints the
// record.
const ClassSpec SubTestOutcome::spec{{
    .name = "SubTestOutcome",
    .module = "tavrin.kivreport.testscript.subtestoutcome",
    .base = &BaseTestOutcome::spec,
    .doc = "One subtest of a test case.",
    .tag = "subtest",
    .children = {{sym::starttime, sym::initinfo, sym::runinfo, sym::setup, sym::test, sym::sections, sym::cleanup,
                  sym::result, sym::testoutcomehandlers, sym::stoptime, sym::runtime, sym::kivhandlers, sym::pause}},
    .fields = {from_param(sym::subtcid, 0)},
    .params = {{param("subtcid")}},
    .init = [](Element &e, Args &a) { fill_id_record(e, a.pos.at(0), "subtcid", "subtc"); },
    .properties = outcome_properties(),
    .context = {CtxKind::SubTestOutcome, {"stop_subtest"}, {{"subtest", {"stop_subtest"}}}},
}};

// Without an init-info or a name in its record this prints "SubTest(id=)" instead of failing.
std::string SubTestOutcome::repr() const { return "SubTest(id=" + outcome_id_text(*this) + ")"; }

}  // namespace kiv
