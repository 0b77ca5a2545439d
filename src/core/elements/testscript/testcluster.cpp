// The specs of the test group and its identifier.
#include "elements/testscript/testcluster.h"

#include "elements/initinfo.h"
#include "elements/names.h"
#include "elements/results/summary.h"
#include "elements/runinfo.h"

// Field names that only this file uses.
namespace kiv::sym {
// Declares a group of subtests and the identifier it carries as a child, both purely as data.
// Neither spec has parameters, an init step, keys or methods, so a new element starts with the
// values listed in `fields` and changes by assignment to them.
KIV_SYM(tcr, "tcr")
KIV_SYM(testplan, "testplan")
KIV_SYM(md5, "md5")
KIV_SYM(testclusterid, "testclusterid")
}  // namespace kiv::sym

namespace kiv {

// `name` starts as empty text and the other ids as none, so an id that was not assigned can be
// told from an empty one.
const ClassSpec TestClusterId::spec{{
    .name = "TestClusterId",
    .module = "tavrin.kivreport.testscript.testcluster",
    .base = &Element::spec,
    .doc = "The identifier of a test group.",
    .tag = "id",
    .fields = {field(sym::name, ""), field(sym::tcr, Value()), field(sym::vanta, Value()),
               field(sym::testplan, Value()), field(sym::md5, Value())},
}};

// `subtests` starts as an empty list, while `setup`, `test`, `sections` and `cleanup` start as
// none, so a reader must expect none there.
const ClassSpec TestCluster::spec{{
    .name = "TestCluster",
    .module = "tavrin.kivreport.testscript.testcluster",
    .base = &Element::spec,
    .doc = "A group of subtests run together.",
    .tag = "multitest",
    .fields = {stamp(sym::starttime), stamp(sym::stoptime), field(sym::runtime, ""),
               child<TestClusterId>(sym::testclusterid), child<InitInfo>(sym::initinfo), child<RunInfo>(sym::runinfo),
               field(sym::setup, Value()), field(sym::test, Value()), field(sym::sections, Value()),
               field(sym::subtests, Value::list()), field(sym::cleanup, Value()), field(sym::result, ""),
               child<Summary>(sym::summary), field(sym::kivhandlers, Value()), field(sym::pause, Value())},
}};

}  // namespace kiv
