// The base of test cases and subtests: its spec, the script name applied once linked, the log slice
// in the init-info, sections, handler look-ups and the test-management extras.
#include "elements/testscript/basetestoutcome.h"

#include "elements/infra.h"
#include "elements/initinfo.h"
#include "elements/names.h"
#include "elements/runinfo.h"
#include "elements/testscript.h"
#include "elements/testscript/result.h"
#include "elements/testscript/testsegment.h"
#include "errors/errors.h"
#include "log/trace.h"
#include "os/files.h"
#include "value/texts.h"

namespace kiv {

namespace {

// The cast is unchecked, so it may only be handed elements whose class is or derives from
// BaseTestOutcome, as those bound through the spec below are.
BaseTestOutcome &self(Element &e) { return static_cast<BaseTestOutcome &>(e); }

/// The test script above `e`, or null (the walk is capped, so a looped chain cannot hang it).
Held<Element> enclosing_script(const Element &e) {
    // The walk begins at the parent, so `e` itself is never the answer, and each ancestor is held
    // while it is examined.
    Held<Element> cur = e.get_parent();
    for (int hops = 0; cur && hops <= kMaxElementDepth; ++hops, cur = cur->get_parent())
        if (cur->class_spec().is_a(TestScript::spec)) return cur;
    // Reached when `e` is not linked, when the top of the chain is no test script, or when the cap
    // ends the walk.
    return nullptr;
}

/// Sets the name of the script record of the script's init-info; false when a hop is missing.
void name_script(Element &script, const Value &name) {
    // If either record is absent, nothing is written and no error is raised. The callers give up
    // their pending copy of the name all the same.
    if (Element *ii = element_field(script, sym::initinfo))
        if (Element *rec = element_field(*ii, sym::script)) rec->set(sym::name, name);
}

// A mode that is not an integer counts as not single-file, so the slice is then kept without begin
// and size.
bool single_file(const Value &mode) { return mode.is_int() && mode.as_int() == int(LoggingMode::SingleFile); }

/// The init-info record's field `s`, for the read-only attributes of test cases and subtests.
Value initinfo_field(const Element &e, Sym s) {
    // A missing record and a missing field both give an empty Value, so reading these attributes
    // on a half-built element does not fail.
    const Element *ii = element_field(e, sym::initinfo);
    const Value *v = ii ? ii->find(s) : nullptr;
    return v ? *v : Value();
}

}  // namespace

// Runs for the key `scriptname`. With a script above, the name goes straight into that script's
// record; otherwise it waits in the element for the next `set_parent`.
void apply_scriptname(Element &e, const Value &name) {
    BaseTestOutcome &b = self(e);
    if (Held<Element> script = enclosing_script(b)) {
        name_script(*script, name);
        // A name may still be waiting from a call made before the chain reached a script. Left in
        // place, it would overwrite this newer one at the next `set_parent`.
        b.pending_scriptname_.reset();
    } else {
        // A second name given while no script is above replaces the first, so the last one wins.
        b.pending_scriptname_ = std::make_unique<Value>(name);
    }
}

// Keys marked `check_only` are only type-checked here, and their values land in the forwarded
// records. `result` goes to the nested result record, `scriptname` runs `apply_scriptname`, and
// `extra` has a field of its own. `vantaextra` starts without a dictionary, which `set_vantaextra`
// makes on first use.
const ClassSpec
    BaseTestOutcome::spec{
        {
            .name = "BaseTestOutcome",
            .module = "tavrin.kivreport.testscript.basetestoutcome",
            .base = &Element::spec,
            .doc = "What test cases and subtests share.",
            .fields = {stamp(sym::starttime), child<InitInfo>(sym::initinfo), child<RunInfo>(sym::runinfo),
                       field(sym::setup, Value()), field(sym::test, Value()), field(sym::sections, Value::list()),
                       field(sym::cleanup, Value()), child<Result>(sym::result),
                       field(sym::testoutcomehandlers, Value::list()), stamp(sym::stoptime),
                       field(sym::runtime, Value()), field(sym::kivhandlers, Value::list()), field(sym::pause, Value()),
                       field(sym::vantaextra, Value()), field(sym::extra, Value::dict())},
            // Every key also goes to the init-info and run-info records, which take the ones they know
            // (and check them there, before anything changes).
            .keys = {{key("description", TypeTag::Text).check_only(),
                      key("fwversion", TypeTag::Text).check_only(),
                      key("hwversion", TypeTag::Text).check_only(),
                      key("swversion", TypeTag::Text).check_only(),
                      key("tstversion", TypeTag::Text).check_only(),
                      key("platform", TypeTag::Text).check_only(),
                      key("interface", TypeTag::Text).check_only(),
                      key("logfile", TypeTag::Dict).check_only(),
                      key("name", TypeTag::Text).check_only(),
                      key("pargs", TypeTag::Text).check_only(),
                      key("dut", TypeTag::Text).check_only(),
                      key("xref", TypeTag::Dict).check_only(),
                      key("id", TypeTag::Dict).check_only(),
                      key("abort", TypeTag::Dict).check_only(),
                      key("comment", TypeTag::Text).check_only(),
                      key("diag", TypeTag::Text).check_only(),
                      key("error", TypeTag::Dict).check_only(),
                      key("userField", TypeTag::Dict).check_only(),
                      key("pause", TypeTag::Dict).check_only(),
                      key("unpause", {TypeTag::Int, TypeTag::Text}).check_only(),
                      key("result", TypeTag::Dict).nested({sym::result}),
                      key("scriptname", TypeTag::Text).calls(&apply_scriptname),
                      key("extra", TypeTag::Dict)}},
            .forward = {sym::initinfo, sym::runinfo},
            .methods = {{.name = "set_vantaextra",
                         .takes_kwargs = true,
                         .fn =
                             [](Element &e, CallArgs &a) {
                                 self(e).set_vantaextra(a.kw);
                                 return Value();
                             },
                         .doc = "Stores each text value upper-cased under its key in `vantaextra`.",
                         .returns = "None"},
                        {.name = "get_testsegment",
                         .params = {param("id")},
                         .fn = [](Element &e, CallArgs &a) { return element_value(self(e).get_testsegment(a[0])); },
                         .doc = "The first section made for that section id, or None.",
                         .returns = "TestSegment | None"},
                        {.name = "is_last_testsegment_closed",
                         .fn = [](Element &e, CallArgs &) { return Value(self(e).is_last_testsegment_closed()); },
                         .doc = "Whether the newest section is stopped (True without any).",
                         .returns = "bool"},
                        {.name = "add_testsegment",
                         .takes_kwargs = true,
                         .fn = [](Element &e, CallArgs &a) { return element_value(self(e).add_testsegment(a.kw)); },
                         .doc = "Adds a section for `sectionid` built from the keyword values and returns it.",
                         .returns = "TestSegment"},
                        {.name = "get_infrahandler",
                         .params = {param("tag"), param("name")},
                         .fn = [](Element &e,
                                  CallArgs &a) { return element_value(self(e).get_infrahandler(a[0], a[1])); },
                         .doc = "The first handler section of that name in the list that the tag selects, or None.",
                         .returns = "InfraHandlerSection | None"}},
        }};

void BaseTestOutcome::set_parent(Element *parent) {
    // The base must link first, since `enclosing_script` starts from `get_parent`.
    Element::set_parent(parent);
    if (pending_scriptname_) {
        // Moved out before use, so a pending name is applied at most once. Any call of
        // `set_parent` consumes it, even one with a null parent.
        std::unique_ptr<Value> name = std::move(pending_scriptname_);
        if (Held<Element> script = enclosing_script(*this)) name_script(*script, *name);
    }
}

void BaseTestOutcome::start_logfile(const std::string &filepath) {
    // Held for the whole call: a replaced get_logfile may answer an element that nothing else holds,
    // and a replaced get_logging_mode may drop the field.
    const Value held = get_logfile();
    Element *lf = held.is_element() ? held.as_element() : nullptr;
    // Without a log-file record there is nothing to mark, and the path is not even checked.
    if (!lf) return;
    if (single_file(get_logging_mode())) {
        int64_t size = get_file_size(filepath);  // fails before anything changes
        lf->set(sym::filepath, Value(filepath));
        // `stop_logfile` later subtracts this entry from the file's size at that time, so it must
        // be the size before the element's own output is written.
        lf->set_entry(sym::attrs, "begin", Value(size));
    } else {
        // Outside single-file logging no begin is written, and one already in `attrs` stays as it
        // was.
        lf->set(sym::filepath, Value(filepath));
    }
}

void BaseTestOutcome::stop_logfile() {
    Element *lf = nullptr;
    if (Value v = get_logfile(); v.is_element()) lf = v.as_element();
    if (!lf || !single_file(get_logging_mode())) return;
    // A missing `begin` counts as 0, so the slice then covers the file from its start. A `begin`
    // that is present but is neither an integer nor a readable decimal text becomes nullopt, which
    // leads to size -1.
    std::optional<int64_t> begin = 0;
    if (const Value *attrs = lf->find(sym::attrs); attrs && attrs->is_dict())
        if (const Value *b = attrs->as_dict().find("begin"))
            begin = b->is_int()    ? std::optional<int64_t>(b->as_int())
                    : b->is_text() ? parse_decimal(b->as_text())
                                   : std::nullopt;
    // -1 stands for a size that is not known, and stays when the record has no text path.
    int64_t current = -1;
    if (const Value *fp = lf->find(sym::filepath); fp && fp->is_text()) {
        try {
            // Unlike in `start_logfile`, a file that cannot be read does not fail the call, so an
            // element can still be stopped after its log has gone.
            current = get_file_size(fp->as_text());
        } catch (const std::system_error &) {
            current = -1;
        }
    }
    // With begin 1200 and a current size of 1500 the slice is 300 long; with 1200 and 1200 it is
    // 0; if the file shrank to 1000 the result is -1. `begin` is tested before it is dereferenced.
    int64_t size = current < 0 || !begin || current < *begin ? -1 : current - *begin;
    lf->set_entry(sym::attrs, "size", Value(size));
}

void BaseTestOutcome::set_vantaextra(const Dict &kw) {
    // All values are tested before the first is stored, so one wrong value among several leaves
    // the mapping untouched. The error carries the expected type, the given type and the key.
    for (const auto &[k, v] : kw.items)
        if (!v.is_text())
            throw ArgumentError(ArgErrorKind::TypeMismatch,
                                {Value(TypeTag::Text), Value(type_of(v)), Value(std::string_view(k))});
    // An absent value, a non-dictionary or an empty dictionary gives way to a new one, so even a
    // call without values leaves a dictionary behind.
    Value *cur = own(sym::vantaextra);
    if (!cur || !cur->is_dict() || cur->as_dict().size() == 0) set(sym::vantaextra, Value::dict());
    // Fetched again because `set` may have replaced the value that `cur` pointed to.
    Dict &d = own(sym::vantaextra)->as_dict();
    // Entries merge: with {a: "X"} stored, a call with b="y" gives {a: "X", b: "Y"}, and a
    // repeated key takes the newer value.
    for (const auto &[k, v] : kw.items) d.set(k, Value(upper_text(v.as_text())));
}

Element *BaseTestOutcome::add_testsegment(const Dict &kw) {
    // Must come first: it rejects bad arguments, a None `sectionid` included, before the next line
    // dereferences that key.
    check_add_args(add_section_defs(), kw, "sectionid");
    Ref<TestSegment> s = make_section(*kw.find("sectionid"), kw);
    // Appended only once the section is fully built, so a throw in `make_section` leaves the list
    // as it was. The list then keeps the section alive for the returned raw pointer.
    append_item(*this, sym::sections, s.get());
    return s.get();
}

Held<Element> BaseTestOutcome::get_testsegment(const Value &id) const {
    // Short lists are scanned; a longer one gets an index in `sections_index_`, made on the first
    // such look-up, which is why that member is mutable. Of several sections with the same id, the
    // earliest is found either way.
    return IdIndex::find(sections_index_, find(sym::sections), id, {sym::sectionid});
}

bool BaseTestOutcome::is_last_testsegment_closed() const {
    const Value *l = find(sym::sections);
    if (!l || !l->is_list() || l->as_list().items.empty()) return true;
    const Value &last = l->as_list().items.back();
    // A last item that is not an element counts as not closed.
    return last.is_element() && last.as_element()->isstopped();
}

Held<Element> BaseTestOutcome::handler_in(Sym list, const Value &name) const {
    const Value *l = find(list);
    if (!l || !l->is_list()) return nullptr;
    // The kind must agree as well as the value, so a name that is equal but of another kind is
    // passed over. Items that are not elements, or have no name, are skipped.
    for (const Value &item : held_items(l->as_list()))
        if (item.is_element())
            if (const Value *n = item.as_element()->find(sym::name); n && n->equals(name) && n->kind() == name.kind())
                return item.as_element();
    return nullptr;
}

Held<Element> BaseTestOutcome::get_infrahandler(const Value &tag, const Value &name) const {
    // The trace wraps the virtual look-up, so an override of `find_infrahandler` is traced without
    // doing anything itself. The const_cast serves only to show this element among the traced
    // arguments.
    log::CallTrace trace("get_infrahandler",
                         Value::tuple({element_value(const_cast<BaseTestOutcome *>(this)), tag, name}), Value::dict());
    Held<Element> found = find_infrahandler(tag, name);
    trace.returning(element_value(found));
    return found;
}

Held<Element> BaseTestOutcome::find_infrahandler(const Value &tag, const Value &name) const {
    // The tag is compared exactly, case included; any other tag gives null rather than an error.
    if (tag.is_text() && tag.as_text() == "testoutcomeHandler") return handler_in(sym::testoutcomehandlers, name);
    return nullptr;
}

const std::vector<PropertySpec> &outcome_properties() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid,
    // also for a caller that runs during static initialization.
    static const std::vector<PropertySpec> props{
        {"name", [](const Element &e) { return initinfo_field(e, sym::name); }, "The name in the init-info."},
        {"description", [](const Element &e) { return initinfo_field(e, sym::description); },
         "The description in the init-info."},
        {"path",
         [](const Element &e) {
             // Follows init-info, then cross reference, then `file`; a gap at any step gives an
             // empty Value.
             const Element *ii = element_field(e, sym::initinfo);
             const Element *x = ii ? element_field(*ii, sym::xref) : nullptr;
             const Value *f = x ? x->find(sym::file) : nullptr;
             return f ? *f : Value();
         },
         "The file of the init-info's cross reference."},
        {"module", [](const Element &) { return Value(""); }, "Always empty text."}};
    return props;
}

}  // namespace kiv
