// The common subsection element: its spec, its set_args (every key also reaches its run-info) and
// its steps.
#include "elements/testscript/commonsubsegment.h"

#include "elements/infra.h"
#include "elements/initinfo/id.h"
#include "elements/names.h"
#include "elements/runinfo.h"
#include "elements/testscript/result.h"
#include "elements/testscript/teststage.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(valid_parents, "valid_parents")
}  // namespace kiv::sym

namespace kiv {

namespace {

void set_description(Element &e, const Value &v) {
    e.set(sym::description, v.is_none() || !v.truthy() ? Value("") : v);
}

}  // namespace

const ClassSpec CommonSubSegment::spec{{
    .name = "CommonSubSegment",
    .module = "tavrin.kivreport.testscript.commonsubsegment",
    .base = &Element::spec,
    .doc = "A named part of a common section.",
    .defaults = {{sym::valid_parents, Value::list({Value("commonSetup"), Value("commonModify"), Value("commonVerify"),
                                                   Value("commonCleanup")})}},
    .fields = {from_param(sym::tag, 0), stamp(sym::starttime), child<XRef>(sym::xref), child<Id>(sym::id),
               field(sym::name, ""), field(sym::description, ""), child<LogFile>(sym::logfile),
               child<RunInfo>(sym::runinfo), child<Result>(sym::result), stamp(sym::stoptime),
               span(sym::runtime), field(sym::teststages, Value::list()), field(sym::extra, Value::dict())},
    .params = {{param("tag", Value("subSection"))}},
    // Every key also goes to the run-info record, which takes the ones it knows (checked there too).
    // `result` is checked as a dictionary with the rest, so that a failed call changes nothing.
    .keys = {{key("logfile", TypeTag::Dict).nested({sym::logfile}), key("name", TypeTag::Text),
              key("description", TypeTag::Text).calls(&set_description),
              key("xref", TypeTag::Dict).nested({sym::xref}), key("id", TypeTag::Dict).nested({sym::id}),
              key("abort", TypeTag::Dict).check_only(), key("comment", TypeTag::Text).check_only(),
              key("diag", TypeTag::Text).check_only(), key("error", TypeTag::Dict).check_only(),
              key("userfield", TypeTag::Dict).check_only(), key("pause", TypeTag::Dict).check_only(),
              key("unpause", {TypeTag::Int, TypeTag::Text}).check_only(), key("extra", TypeTag::Dict),
              key("result", TypeTag::Dict).nested({sym::result})}},
    .forward = {sym::runinfo},
    .methods = step_holder_methods<CommonSubSegment>(
        "Adds a step built from the keyword values (id and name mandatory) and returns it.",
        "The first step with that id, or None."),
    .properties = {{"path", [](const Element &e) {
                        const Element *x = element_field(e, sym::xref);
                        const Value *f = x ? x->find(sym::file) : nullptr;
                        return f ? *f : Value();
                    }, "The file of the cross reference."},
                   {"module", [](const Element &e) {
                        const Value *extra = e.find(sym::extra);
                        return (extra ? mapping_entry(*extra, "module") : std::nullopt).value_or(Value(""));
                    }, "The entry `module` of `extra`, or empty text."}},
    .context = {CtxKind::CommonSubSegment, {"stop_commonsubsegment"}, {{"subSection", {"stop_commonsubsegment"}}}},
}};

Element *CommonSubSegment::add_teststage(const Dict &kw) { return add_step(*this, kw, 1); }

Held<Element> CommonSubSegment::get_teststage(const Value &tsid) const {
    return IdIndex::find(steps_index_, find(sym::teststages), tsid, {sym::id});
}

std::string CommonSubSegment::repr() const {
    // Each field is found as it is written: the text form of one may run code that changes the other.
    const Value *id = id_record_name(*this);
    std::string out = "SubSection(id='" + (id ? safe_str(*id) : std::string()) + "', name='";
    const Value *name = find(sym::name);
    return out + (name ? safe_str(*name) : std::string("None")) + "')";
}

}  // namespace kiv
