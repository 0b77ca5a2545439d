// The step element: its spec, its set_args with the cross reference kept in `extra`, nested steps
// with a depth cap, and the look-up of nested steps.
#include "elements/testscript/teststage.h"

#include "elements/infra.h"
#include "elements/names.h"
#include "elements/runinfo.h"
#include "elements/testscript/result.h"

// Field names that only this file uses.
namespace kiv::sym {
// Builds steps for sections and for other steps through the same add_step, which is told the depth
// by the holder. A nested step remembers its depth, and add_teststage refuses to go beyond
// kMaxStepDepth. The depth and the index of nested steps sit in a separate block, `nested_`,
// allocated only for steps that need one. set_args also copies the file and line of a cross
// reference into `extra`.
KIV_SYM(continue_, "continue_")
}  // namespace kiv::sym

namespace kiv {

namespace {

const ArgDefs &add_defs() {
    static const ArgDefs defs{arg("id", TypeTag::Text).mandatory(), arg("name", TypeTag::Text).mandatory()};
    return defs;
}

void set_description(Element &e, const Value &v) {
    // A step has a real `description` field, unlike a section, which keeps its description in
    // `extra`. None and other falsy values become empty text.
    e.set(sym::description, v.is_none() || !v.truthy() ? Value("") : v);
}

}  // namespace

// `index` starts as the text "0", not as a number, and its key takes text as well.
const ClassSpec TestStage::spec{{
    .name = "TestStage",
    .module = "tavrin.kivreport.testscript.teststage",
    .base = &Element::spec,
    .doc = "A step of a section, a common subsection or another step.",
    .tag = "step",
    .defaults = {{sym::valid_section_tags, Value::list({Value("step")})}},
    .fields = {from_param(sym::name, 0), field(sym::id, "step1"), field(sym::index, "0"), field(sym::description, ""),
               field(sym::continue_, false), stamp(sym::starttime), child<XRef>(sym::xref),
               child<LogFile>(sym::logfile), child<RunInfo>(sym::runinfo), child<Result>(sym::result),
               stamp(sym::stoptime), field(sym::runtime, Value()),
               field(sym::extra, Value::dict()).packs({"file", "line"}), field(sym::teststages, Value::list())},
    .params = {{param("tag", Value("step"))}},
    .keys = {{key("xref", TypeTag::Dict).nested({sym::xref}).sets_entry_of(sym::extra), key("id", TypeTag::Text),
              key("name", TypeTag::Text), key("index", TypeTag::Text), key("continue_", TypeTag::Bool),
              key("logfile", TypeTag::Dict).nested({sym::logfile}),
              key("runinfo", TypeTag::Dict).nested({sym::runinfo}), key("result", TypeTag::Dict).nested({sym::result}),
              key("extra", TypeTag::Dict), key("description", TypeTag::Text).calls(&set_description)}},
    .methods = step_holder_methods<TestStage>(
        "Adds a nested step built from the keyword values (id and name mandatory) and returns it.",
        "The first nested step with that id, or None."),
    .context = {CtxKind::TestStage, {"stop_teststage"}, {{"step", {"stop_teststage"}}}},
}};

void TestStage::set_args(const Dict &kw) {
    SetArgsCall call(*this);
    // Runs before anything is written, so a refused value leaves the step as it was.
    check_args(kw);
    call.apply(kw, [&] {
        const Value *id = kw.find("id");
        if (id) set_id(*id);
        // The cross reference's file and line are kept under their own names in `extra`, before a
        // new `extra` of the same call replaces it.
        if (const Value *x = kw.find("xref"); x && x->is_dict()) {
            // Only entries that are present are copied: a cross reference with `file` alone leaves
            // an earlier `line` in `extra` untouched.
            for (const char *k : {"file", "line"})
                if (const Value *v = x->as_dict().find(k)) set_entry(sym::extra, k, *v);
        }
        apply_args(kw);
    });
}

void TestStage::set_id(Value id) { set(sym::id, std::move(id)); }

TestStage *TestStage::add_teststage(const Dict &kw) {
    // Tested before anything is built. A step at kMaxStepDepth - 1 may still add one at
    // kMaxStepDepth, and that one can add none.
    if (depth() >= kMaxStepDepth)
        throw ElementError(ElementError::Kind::Recursion,
                           "steps nest at most " + std::to_string(kMaxStepDepth) + " deep; this step is at the limit");
    return add_step(*this, kw, depth() + 1);
}

Held<Element> TestStage::get_teststage(const Value &tsid) const {
    if (nested_) return IdIndex::find(nested_->steps_index, find(sym::teststages), tsid, {sym::id});
    // Without a block the search uses a local slot. A list of up to 16 steps leaves it null, so
    // small steps are searched without allocating; a longer one yields an index worth keeping.
    std::unique_ptr<IdIndex> made;
    Held<Element> found = IdIndex::find(made, find(sym::teststages), tsid, {sym::id});
    if (made) {
        // add_step gives deeper steps their block when they are made, so a step without one has no
        // recorded depth to carry over.
        nested_.reset(new Nested);
        nested_->steps_index = std::move(made);
    }
    return found;
}

TestStage *add_step(Element &holder, const Dict &kw, int depth) {
    check_add_args(add_defs(), kw, "id");
    Ref<TestStage> st(new TestStage());
    // A step directly in a section has depth 1 and gets no block; one at depth 3 gets a block that
    // holds 3.
    if (depth > 1) {
        st->nested_.reset(new TestStage::Nested);
        // The narrowing is lossless only while kMaxStepDepth fits in 16 bits.
        st->nested_->depth = uint16_t(depth);
    }
    // A throw here drops the unlinked step, and the holder's list stays unchanged.
    st->set_args(kw);
    st->pack_children();  // nothing holds the new step's children yet
    append_item(holder, sym::teststages, st.get());
    return st.get();
}

}  // namespace kiv
