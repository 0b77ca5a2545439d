// The spec and look-ups of the test suite.
#include "elements/testsuite.h"

#include "element/lookups.h"

#include "elements/names.h"
#include "elements/results/summary.h"
#include "elements/testsuite/jobrun.h"
#include "elements/testsuite/tshalt.h"
#include "elements/tsinitinfo.h"
#include "elements/vanta.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(setuphandlers, "setuphandlers")
KIV_SYM(prerunhandlers, "prerunhandlers")
KIV_SYM(postrunhandlers, "postrunhandlers")
KIV_SYM(reporthandler, "reporthandler")
KIV_SYM(mailEnclosures, "mailEnclosures")
}  // namespace kiv::sym

namespace kiv {

namespace {

/// The suite's abort: a new abort record from the dictionary's `time` and `type` (other keys
/// ignored; nil stands for an empty dictionary) replaces the one held before.
void record_halt(Element &e, const Value &given) {
    Ref<Element> halt(new TSHalt());
    halt->set_args(given.is_dict() ? given.as_dict() : Dict());
    e.set(sym::abort, element_value(halt.get()));
}

Value infrahandler_of(Element &e, CallArgs &a) {
    return element_value(static_cast<TestSuite &>(e).get_infrahandler(lookup_text(a[0]), lookup_text(a[1])));
}

}  // namespace

const ClassSpec TestSuite::spec{{
    .name = "TestSuite",
    .module = "tavrin.kivreport.testsuite",
    .base = &Element::spec,
    .doc = "The run's test suite.",
    .tag = "testsuite",
    .children = {{sym::initinfo, sym::starttime, sym::stoptime, sym::runtime, sym::archivefile, sym::jobrun,
                  sym::summary, sym::setuphandlers, sym::prerunhandlers, sym::postrunhandlers, sym::reporthandler,
                  sym::clean, sym::abort, sym::mailEnclosures}},
    .fields = {stamp(sym::starttime), field(sym::stoptime, Value()), field(sym::runtime, Value()),
               field(sym::archivefile, ""), child<TsInitInfo>(sym::initinfo), child<JobRun>(sym::jobrun),
               child<Summary>(sym::summary), field(sym::clean, false), field(sym::setuphandlers, Value::list()),
               field(sym::prerunhandlers, Value::list()), field(sym::postrunhandlers, Value::list()),
               field(sym::reporthandler, Value()), field(sym::abort, Value()), field(sym::mailEnclosures, Value()),
               child<Vanta>(sym::vanta)},
    // A request's whole dictionary comes here: `pid`, `clienthost` and other keys are ignored.
    .keys = {{key("archivefile"), key("abort", TypeTag::Dict).calls(&record_halt), key("mailEnclosures")}},
    .methods = {{.name = "get_infrahandler",
                 .params = {param("tag"), param("name")},
                 .fn = &infrahandler_of,
                 .doc = "The suite's handler section with that tag and name, or None."}},
    .context = {CtxKind::TestSuite, {"stop_testsuite"}, {{"testsuite", {"stop_testsuite"}}}},
}};

Held<Element> TestSuite::get_infrahandler(std::string_view tag, std::string_view name) const {
    return find_handler(*this, {sym::setuphandlers, sym::prerunhandlers, sym::postrunhandlers, sym::reporthandler}, tag,
                        name);
}

void TestSuite::check_args(const Dict &kw) const {
    Element::check_args(kw);
    if (const Value *a = kw.find("abort"); a && a->is_dict()) validate(TSHalt::spec.defs, a->as_dict());
}

}  // namespace kiv
