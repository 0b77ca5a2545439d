// The section element: its spec, the tag chosen from the section id, the description kept in
// `extra`, and its common subsections and steps.
#include "elements/testscript/testsegment.h"

#include "elements/handlers.h"
#include "elements/infra.h"
#include "elements/names.h"
#include "elements/runinfo.h"
#include "elements/testscript/commonsubsegment.h"
#include "elements/testscript/result.h"
#include "elements/testscript/teststage.h"

// Field names that only this file uses.
namespace kiv::sym {
// Turns one constructor value into a section's name, section id and, if it is a known tag, its
// tag. A later `name` key changes only a plain section's display name, so the section id stays
// usable for look-ups. Common subsections and steps live in two lists, each with an index of its
// own, and an addition is linked only after it was checked and filled. `description` and `module`
// are no fields but entries of `extra`, read through properties.
KIV_SYM(checkpoints, "checkpoints")
KIV_SYM(common_section_tags, "common_section_tags")
}  // namespace kiv::sym

namespace kiv {

namespace {

// Valid only for an element that is a TestSegment, since static_cast tests nothing.
TestSegment &self(Element &e) { return static_cast<TestSegment &>(e); }

/// The method rows of the parts, in order.
std::vector<MethodSpec> joined(std::initializer_list<std::vector<MethodSpec>> parts) {
    // The rows are copied, not moved, because the elements of an initializer_list are const. Their
    // order in the result is the order of the parts.
    std::vector<MethodSpec> out;
    for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const char *const kCommonTags[] = {"commonSetup", "commonVerify", "commonCleanup", "commonModify"};
// choose_tag decides by this array and not by the spec's `valid_section_tags`, which spells out
// the same names separately. A tag added in one place is not seen by the other, and the `context`
// table has a row per tag as well.
const char *const kValidTags[] = {"setup",        "cleanup",       "section",     "commonSetup",
                                  "commonVerify", "commonCleanup", "commonModify"};

Value texts(std::initializer_list<const char *> names) {
    std::vector<Value> items;
    for (const char *n : names) items.emplace_back(n);
    return Value::list(std::move(items));
}

/// Whether `v` is a section tag, compared as the holders compare ids.
bool is_valid_tag(const Value &v) {
    // Stops at the first match. A foreign id with its own `__eq__` may have it run once for each
    // tag tried, so up to seven times for an id that matches none.
    for (const char *t : kValidTags)
        if (text_equals_id(t, v)) return true;
    return false;
}

/// The section's own step: its tag is its section id when that is a section tag.
void choose_tag(Element &e, Args &args) {
    const Value &id = args.pos.at(0);
    // With "commonSetup", the tag, name and section id are all "commonSetup". With "login", the
    // name and section id are "login" and the tag is "section". On a match the id itself is
    // stored, not the literal it equals.
    e.set(sym::tag, is_valid_tag(id) ? id : Value("section"));
}

/// `name` replaces the name of a plain section only; other sections keep their id as name.
void set_name(Element &e, const Value &v) {
    const Value *tag = e.find(sym::tag);
    // A section tagged "setup" that is sent the name "Prepare" silently stays "setup", while a
    // plain section "login" takes it. A missing tag or one that is not text counts as not plain,
    // so the name is left alone there too.
    if (tag && tag->is_text() && tag->as_text() == "section") e.set(sym::name, v);
}

void set_description(Element &e, const Value &v) {
    // None and any other falsy value are stored as empty text, so the entry is present after each
    // call. The none test comes first, so truthy is asked only of real values.
    e.set_entry(sym::extra, "description", v.is_none() || !v.truthy() ? Value("") : v);
}

/// An entry of `extra`, or the empty text when there is none.
Value extra_entry(const Element &e, const char *key) {
    const Value *extra = e.find(sym::extra);
    // No `extra` field and no entry under `key` both end in the empty text, so the properties
    // built on this do not fail on a bare section.
    return (extra ? mapping_entry(*extra, key) : std::nullopt).value_or(Value(""));
}

const ArgDefs &add_subsegment_defs() {
    // Built once, on the first call, and shared by the later ones. Here `name` is the mandatory
    // key, because it is what the subsection will be looked up by.
    static const ArgDefs defs{arg("variance", TypeTag::Text), arg("name", TypeTag::Text).mandatory(),
                              arg("xref", TypeTag::Dict), arg("id", TypeTag::Dict)};
    return defs;
}

}  // namespace

// The only parameter is called `tag`, but position 0 also feeds `name` and `sectionid`; a section
// made without a value is "section" in all three. `children` lists `description`, which is a
// property over `extra` and no field, and leaves out `tag`, `extra` and `sectionid`, which are
// fields.
const ClassSpec TestSegment::spec{{
    .name = "TestSegment",
    .module = "tavrin.kivreport.testscript.testsegment",
    .base = &Element::spec,
    .doc = "A test section: setup, cleanup, plain or common section.",
    .defaults = {{sym::common_section_tags, texts({"commonSetup", "commonVerify", "commonCleanup", "commonModify"})},
                 {sym::valid_section_tags, texts({"setup", "cleanup", "section", "commonSetup", "commonVerify",
                                                  "commonCleanup", "commonModify"})}},
    .children = {{sym::starttime, sym::name, sym::description, sym::xref, sym::logfile, sym::runinfo, sym::checkpoints,
                  sym::result, sym::stoptime, sym::runtime, sym::kivhandlers, sym::pause, sym::commonsubsegments,
                  sym::teststages}},
    .fields = {from_param(sym::name, 0), field(sym::tag, "section"), stamp(sym::starttime), child<XRef>(sym::xref),
               child<LogFile>(sym::logfile), child<RunInfo>(sym::runinfo), field(sym::checkpoints, Value::list()),
               child<Result>(sym::result), stamp(sym::stoptime), field(sym::runtime, Value()),
               field(sym::kivhandlers, Value::list()), field(sym::pause, Value()),
               field(sym::commonsubsegments, Value::list()), field(sym::teststages, Value::list()),
               field(sym::extra, Value::dict()), from_param(sym::sectionid, 0)},
    .params = {{param("tag", Value("section"))}},
    .init = &choose_tag,
    // `name` has no type test; the three keys that only pass the check are taken no further, so a
    // list field is never replaced.
    .keys = {{key("name").calls(&set_name), key("xref", TypeTag::Dict).nested({sym::xref}),
              key("logfile", TypeTag::Dict).nested({sym::logfile}),
              key("runinfo", TypeTag::Dict).nested({sym::runinfo}),
              key("checkpoint", TypeTag::Dict).append_new({sym::checkpoints}, maker<Checkpoint>()),
              key("result", TypeTag::Dict).nested({sym::result}), key("kivhandlers", TypeTag::Dict).check_only(),
              key("pause", TypeTag::Text).check_only(), key("commonsubsegments", TypeTag::Dict).check_only(),
              key("extra", TypeTag::Dict), key("description", TypeTag::Text).calls(&set_description).sets_entry_of(sym::extra)}},
    .methods = joined({{{.name = "add_commonsubsegment",
                         .takes_kwargs = true,
                         .fn = [](Element &e, CallArgs &a) {
                             return element_value(self(e).add_commonsubsegment(a.kw));
                         },
                         .doc = "Adds a common subsection named by `name` and returns it.",
                         .returns = "CommonSubSegment"},
                        {.name = "get_commonsubsegment",
                         .params = {param("tcid")},
                         .fn = [](Element &e, CallArgs &a) {
                             // The temporary Held lives until the end of this full expression, so
                             // the found item is still held while element_value turns it into a
                             // value.
                             return element_value(self(e).get_commonsubsegment(a[0]));
                         },
                         .doc = "The first common subsection with that id, or None.",
                         .returns = "CommonSubSegment | None"}},
                       step_holder_methods<TestSegment>(
                           "Adds a step built from the keyword values (id and name mandatory) and returns it.",
                           "The first step directly in this section with that id, or None."),
                       {{.name = "is_last_commonsubsegment_closed",
                         .fn = [](Element &e, CallArgs &) { return Value(self(e).is_last_commonsubsegment_closed()); },
                         .doc = "Whether the newest common subsection is stopped (True without any).",
                         .returns = "bool"}}}),
    .properties = {{"description", [](const Element &e) { return extra_entry(e, "description"); },
                    "The entry `description` of `extra`, or empty text."},
                   {"path", [](const Element &e) {
                        const Element *x = element_field(e, sym::xref);
                        const Value *f = x ? x->find(sym::file) : nullptr;
                        // Each link may be absent: without a cross reference element, or without
                        // `file` in it, the path is none.
                        return f ? *f : Value();
                    }, "The file of the cross reference."},
                   {"module", [](const Element &e) { return extra_entry(e, "module"); },
                    "The entry `module` of `extra`, or empty text."}},
    .context = {CtxKind::TestSegment,
                {"stop_testsegment"},
                {{"commonSetup", {"stop_commonsetup", false, true}},
                 {"commonCleanup", {"stop_commoncleanup", false, true}},
                 {"commonVerify", {"stop_commonverify", false, true}},
                 {"commonModify", {"stop_commonmodify", false, true}},
                 {"section", {"stop_testsegment"}},
                 {"setup", {"stop_testsegment"}},
                 {"cleanup", {"stop_testsegment"}}}},
}};

Element *TestSegment::add_commonsubsegment(const Dict &kw) {
    // The name is checked as the definition says, nil included: it is no id of a start request.
    validate(add_subsegment_defs(), kw);
    // The subsection stays unlinked until append_item, so a throw in the steps between leaves this
    // section's list unchanged.
    Ref<CommonSubSegment> css(new CommonSubSegment());
    // The dereference relies on the check above, which requires the key. `name` refers into `kw`
    // and is no copy.
    const Value &name = *kw.find("name");
    css->set(sym::name, name);
    // get_commonsubsegment compares this entry of the id record, not the `name` field set above.
    // Without it the new subsection could not be found by its name.
    if (Element *id = element_field(*css, sym::id)) id->set_entry(sym::attrs, "name", name);
    css->set_args(kw);
    append_item(*this, sym::commonsubsegments, css.get());
    // `st`-like ownership ends here: the local Ref goes, and the raw pointer stays usable through
    // the list that now holds the subsection.
    return css.get();
}

Held<Element> TestSegment::get_commonsubsegment(const Value &id) const {
    // Each list has its own index slot. An index serves one list and rebuilds when it is given
    // another, so a shared slot would rebuild each time look-ups switch between subsections and
    // steps.
    return IdIndex::find(subsegments_index_, find(sym::commonsubsegments), id, kIdRecordName);
}

// Steps directly in a section are at depth 1, from which the nesting cap is counted; add_step
// records a depth only when it is greater.
Element *TestSegment::add_teststage(const Dict &kw) { return add_step(*this, kw, 1); }

Held<Element> TestSegment::get_teststage(const Value &id) const {
    // A step's id is in its own `id` field, so the path has no `attr`. A step's `id` can be set
    // again later; such a write makes the index rebuild at its next look-up.
    return IdIndex::find(steps_index_, find(sym::teststages), id, {sym::id});
}

bool TestSegment::is_last_commonsubsegment_closed() const {
    const Value *l = find(sym::commonsubsegments);
    // A section without any common subsection, or whose field holds something other than a list,
    // counts as closed.
    if (!l || !l->is_list() || l->as_list().items.empty()) return true;
    const Value &last = l->as_list().items.back();
    // Only the last item is looked at, so an earlier subsection that is still open does not show
    // here. An item that is not an element gives false.
    return last.is_element() && last.as_element()->isstopped();
}

std::string TestSegment::repr() const {
    // Each field is found as it is written: the text form of one may run code that changes the other.
    const Value *tag = find(sym::tag);
    std::string out = "TestSegment(tag='" + (tag ? safe_str(*tag) : std::string()) + "', name='";
    // A missing or falsy name leaves the quotes empty, as in TestSegment(tag='section', name='').
    if (const Value *name = find(sym::name); name && name->truthy()) out += safe_str(*name);
    return out + "')";
}

const ArgDefs &add_section_defs() {
    // Only `sectionid` is mandatory; a section added without `name` keeps its section id as its
    // name.
    static const ArgDefs defs{arg("sectionid", TypeTag::Text).mandatory(), arg("name", TypeTag::Text),
                              arg("xref", TypeTag::Dict), arg("id", TypeTag::Dict)};
    return defs;
}

Ref<TestSegment> make_section(const Value &sectionid, const Dict &kw) {
    // Nothing here tests `kw` against add_section_defs, so a holder has to run that check before
    // it calls.
    Args args{sectionid};
    Ref<TestSegment> s(new TestSegment(std::move(args)));
    // The tag has been chosen by the constructor at this point, which set_name depends on: a
    // `name` in `kw` is taken for section id "login" and ignored for "setup".
    s->set_args(kw);
    return s;
}

}  // namespace kiv
