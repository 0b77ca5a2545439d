// The spec of the init-info record, with its unit-under-test and interface records.
#include "elements/initinfo.h"

#include "elements/infra.h"
#include "elements/initinfo/dut.h"
#include "elements/initinfo/id.h"
#include "elements/initinfo/interface.h"
#include "elements/names.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(interface, "interface")
KIV_SYM(dut, "dut")
}  // namespace kiv::sym

namespace kiv {

namespace {

/// The record in field `s`, made with `value` when there is none; an existing one takes the value
/// by the same rule as its constructor (`empty_when`: which values stand for none).
template <class Record> void record_value(Element &e, Sym s, const Value &value, bool (*empty_when)(const Value &)) {
    const Value *cur = e.find(s);
    if (cur && cur->is_element() && cur->as_element()) {
        cur->as_element()->set(sym::value, empty_when(value) ? Value("") : value);
        return;
    }
    Ref<Element> made(new Record(Args({value})));
    e.set(s, element_value(made.get()));
}

void set_dut(Element &e, const Value &v) {
    record_value<DUT>(e, sym::dut, v, [](const Value &x) { return !x.truthy(); });
}
void set_interface(Element &e, const Value &v) {
    record_value<Interface>(e, sym::interface, v, [](const Value &x) { return x.is_none(); });
}

}  // namespace

const ClassSpec InitInfo::spec{{
    .name = "InitInfo",
    .module = "tavrin.kivreport.initinfo",
    .base = &Element::spec,
    .doc = "Init-info of test cases, subtests and test groups.",
    .tag = "initinfo",
    .fields = {child<Id>(sym::id), child<LogFile>(sym::logfile), child<XRef>(sym::xref), field(sym::name, ""),
               field(sym::description, ""), field(sym::pargs, ""), field(sym::swversion, ""), field(sym::hwversion, ""),
               field(sym::fwversion, ""), field(sym::tstversion, "")},
    // A request's whole dictionary comes here: keys of other records are ignored. The unit under
    // test and the interface become records, made on first use.
    .keys = {{key("name"), key("description"), key("pargs"), key("swversion"), key("hwversion"), key("fwversion"),
              key("tstversion"), key("platform"), key("interface", TypeTag::Text).calls(&set_interface),
              key("dut", TypeTag::Text).calls(&set_dut), key("id").nested({sym::id}), key("xref").nested({sym::xref}),
              key("logfile").nested({sym::logfile})}},
}};

}  // namespace kiv
