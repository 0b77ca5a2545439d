// The log view's page dictionary, read from the report tree field by field as the template reads
// it; each section's slice is read natively when the template reads it, through the template port.
#include "logview/logview.h"

#include <cstdio>

#include "element/element.h"
#include "element/symbol.h"
#include "elements/initinfo.h"
#include "elements/initinfo/id.h"
#include "elements/names.h"
#include "elements/testscript.h"
#include "elements/testscript/testsegment.h"
#include "elements/testscriptinitinfo.h"
#include "elements/testsuite.h"
#include "elements/testsuite/jobrun.h"
#include "errors/errors.h"
#include "errors/pytexts.h"
#include "value/clock.h"
#include "value/texts.h"

namespace kiv::logview {

namespace {

// Null until `set_template_renderer` is called; `render_page` tests it before it builds a page.
TemplateRenderer *g_renderer = nullptr;

// Raises the interpreter's own error type, so a wrong context fails as the same read in Python
// would. Being `[[noreturn]]`, it may end a function that has to give a value, as in `attr`.
[[noreturn]] void no_attribute(const Value &obj, std::string_view name) {
    throw RemoteError("AttributeError", pytext::no_attribute(obj.type_name(), name));
}

/// The field `name` of `obj` as an attribute read sees it: an own field or class default, else a
/// read-only attribute of the class; the interpreter's attribute error when there is neither.
Value attr(const Value &obj, Sym name) {
    // A value that is no element, or an empty element reference, has no fields here and fails as a
    // missing name does.
    if (!obj.is_element() || !obj.as_element()) no_attribute(obj, sym_name(name));
    const Element &e = *obj.as_element();
    if (const Value *v = e.find(name)) return *v;
    // Walks from the element's own class up to its bases, so the nearest class that declares the
    // property wins; an own field or class default has already won over both.
    for (const ClassSpec *c = &e.class_spec(); c; c = c->base)
        for (const PropertySpec &p : c->properties)
            if (p.name == sym_name(name)) return p.get(e);
    no_attribute(obj, sym_name(name));
}

// Narrower than `attr`: a read-only class attribute does not count, so `test_entry` treats an item
// that has `initinfo` or `sections` only in that form as lacking it.
bool has_field(const Value &obj, Sym name) {
    return obj.is_element() && obj.as_element() && obj.as_element()->find(name);
}

/// The items of a list field, held and read as the walk gets to them (a text form on the way may
/// change the list); none reads as no items.
HeldItems items_of(const Value &v) {
    if (v.is_none()) return HeldItems();
    if (!v.is_list()) throw RemoteError("TypeError", pytext::not_iterable(v.type_name()));
    return held_items(v.as_list());
}

/// A run time as the page shows it: the interpreter's text of a time span (`1 day, 0:00:02`).
std::string runtime_text(const Value &v) {
    if (v.kind() == Kind::TimeSpan) return format_timedelta(v.as_timespan());
    // A plain integer is taken as whole seconds and scaled to microseconds: 86402 becomes
    // 86402000000 and reads `1 day, 0:00:02`. Booleans are kept out and fall through to their text
    // form.
    if (v.is_int() && !v.is_bool()) return format_timedelta(TimeSpan{v.as_int() * 1000000});
    return safe_str(v);
}

std::string date_text(const Value &v) {
    // A stop time of none fails here too, so no page is built for a run without one.
    if (v.kind() != Kind::DateTime) no_attribute(v, "date");
    DateTime d = v.as_datetime();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", int(d.year), int(d.month), int(d.day));
    return buf;
}

/// The stop time rounded up to a whole second.
Value end_time(const Value &v) {
    if (v.kind() != Kind::DateTime) return v;
    DateTime d = v.as_datetime();
    if (d.microsecond <= 0) return v;
    // Adds a full second and then drops the fraction: 10:59:59.25 becomes 11:00:00.25, then
    // 11:00:00. Adding on the wall-clock count lets the carry reach minutes, hours and the date,
    // which raising the seconds field alone would not.
    DateTime up = DateTime::from_wall_us(d.wall_us() + 1000000, d.utcoffset_us);
    up.microsecond = 0;
    return Value(up);
}

// Just these two spellings count as unset; an empty text or `NONE` is kept as a version.
bool is_unset_version(const Value &v) {
    return v.is_none() || (v.is_text() && (v.as_text() == "none" || v.as_text() == "None"));
}

// Changes ASCII letters alone, whatever the locale, which suffices for the outcome names it is
// given.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

/// The section's slot of the page's logs: where its slice lies, or why it has none.
Value log_entry(const Value &section, const std::shared_ptr<PageLogs> &logs) {
    size_t slot;
    // Looked up with `find`, not `attr`: a section without a log file gets a slot with a note
    // instead of ending the whole page with an error.
    const Value *found = section.as_element()->find(sym::logfile);
    const Value lf = found ? *found : Value();
    if (!lf.is_element() || !lf.as_element()) {
        slot = logs->add_missing("section has no log slice");
    } else {
        // Copies: the log path below may be a method written in Python that changes the attributes.
        const Value *attrs = lf.as_element()->find(sym::attrs);
        const Value *b = attrs && attrs->is_dict() ? attrs->as_dict().find("begin") : nullptr;
        const Value *z = attrs && attrs->is_dict() ? attrs->as_dict().find("size") : nullptr;
        if (!b || !z) {
            slot = logs->add_missing("log slice has no begin or size");
        } else {
            const Value begin = *b, size = *z;
            // The bounds go in unchecked; `SliceReader::read_bytes` judges them when the slice is
            // read and turns bad ones into a note.
            slot = logs->add(section.as_element()->get_logfilepath(), begin, size);
        }
    }
    return Value(Ref<Foreign>(new LogSlot(logs, slot)));
}

// Builds the entry of a test case or of a common setup or cleanup. It uses `set` because `id` and
// `initinfo` get a default first and are overwritten when the item has an `initinfo`.
Value test_entry(const Value &item, const std::shared_ptr<PageLogs> &logs) {
    Value name = attr(item, sym::name);
    Value entry = Value::dict();
    Dict &d = entry.as_dict();
    d.set("name", name);
    d.set("id", name);
    d.set("result", attr(attr(item, sym::result), sym::value));
    d.set("runtime", attr(item, sym::runtime));
    d.set("initinfo", Value());
    // The entry and this variable share one list, so the sections pushed at the end appear in the
    // entry.
    Value sections = Value::list();
    d.set("sections", sections);
    if (has_field(item, sym::initinfo)) {
        Value initinfo = attr(item, sym::initinfo);
        d.set("initinfo", initinfo);
        d.set("id", attr(attr(initinfo, sym::id), sym::idtypevalue));
        Value metadata = Value::dict();
        static const std::pair<Sym, const char *> versions[] = {{sym::swversion, "swversion"},
                                                                {sym::hwversion, "hwversion"},
                                                                {sym::fwversion, "fwversion"},
                                                                {sym::tstversion, "tstwversion"}};
        for (auto [field, key] : versions) {
            Value v = attr(initinfo, field);
            if (!is_unset_version(v)) metadata.as_dict().set(key, v);
        }
        d.set("metadata", metadata);
    }
    const Value &id = *d.find("id");
    // With name `login` and id `TC7` the page shows `TC7: login`; without an `initinfo` the id is
    // the name, which is then shown once.
    d.set("display_name", name.equals(id) ? name : Value(safe_str(id) + ": " + safe_str(name)));
    const Value *list = nullptr;
    Value held;
    // `sections` wins when both fields exist; with neither, the entry keeps its empty list. `held`
    // keeps the value alive while `list` points to it.
    if (has_field(item, sym::sections)) held = attr(item, sym::sections), list = &held;
    else if (has_field(item, sym::commonsubsegments)) held = attr(item, sym::commonsubsegments), list = &held;
    if (list)
        for (const Value &section : items_of(*list)) {
            // Also guards `log_entry`, which uses the section as an element without a check of its
            // own.
            if (!section.is_element() || !section.as_element()) no_attribute(section, "result");
            Value s = Value::dict();
            Dict &sd = s.as_dict();
            sd.reserve(3);
            sd.append_new("data", section);
            sd.append_new("result", attr(attr(section, sym::result), sym::value));
            sd.append_new("logs", log_entry(section, logs));
            sections.as_list().items.push_back(std::move(s));
        }
    return entry;
}

Value script_entry(const Value &script, const std::shared_ptr<PageLogs> &logs) {
    Value initinfo = attr(script, sym::initinfo);
    Value entry = Value::dict();
    Dict &d = entry.as_dict();
    d.reserve(5);
    d.append_new("name", attr(attr(initinfo, sym::script), sym::name));
    d.append_new("id", attr(initinfo, sym::taskid));
    d.append_new("runtime", attr(script, sym::runtime));
    d.append_new("initinfo", initinfo);
    Value tests = Value::list();
    d.append_new("testcases", tests);
    // Setup, test cases and cleanup become one flat list in running order. Each of the three
    // fields must exist, but one that is none adds nothing.
    for (Sym list : {sym::commonSetup, sym::testcases, sym::commonCleanup})
        for (const Value &item : items_of(attr(script, list))) tests.as_list().items.push_back(test_entry(item, logs));
    return entry;
}

}  // namespace

void set_template_renderer(TemplateRenderer *renderer) { g_renderer = renderer; }

std::string_view outcome_name(Outcome o) {
    switch (o) {
    case Outcome::Passed: return "passed";
    case Outcome::Skipped: return "skipped";
    case Outcome::Blocked: return "blocked";
    case Outcome::Failed: return "failed";
    case Outcome::Aborted: return "aborted";
    case Outcome::Errored: return "errored";
    }
    // Reached only by a value outside the enumeration, since the switch covers each enumerator.
    return "passed";
}

// Only whether a count is zero matters, not its size: 9 skipped and 1 failed give Failed. With no
// count set the result is Passed, even for a run without tests.
Outcome overall_result(const OutcomeCounts &c) {
    Outcome r = Outcome::Passed;
    if (c.failed) r = rollup(r, Outcome::Failed);
    if (c.errored) r = rollup(r, Outcome::Errored);
    if (c.aborted) r = rollup(r, Outcome::Aborted);
    if (c.blocked) r = rollup(r, Outcome::Blocked);
    if (c.skipped) r = rollup(r, Outcome::Skipped);
    return r;
}

int64_t summary_count(const Element &summary, std::string_view counter) {
    // A missing counter reads as 0 rather than raising an error, unlike the fields read through
    // `attr`.
    const Value *v = summary.find(intern(counter));
    if (!v) return 0;
    if (v->is_int()) return v->as_int();
    if (v->is_text())
        if (auto n = parse_decimal(v->as_text())) return *n;
    return 0;
}

OutcomeCounts counts_of(const Element &summary) {
    // Filled by position, so this order must follow the fields of `OutcomeCounts`; as they share
    // one type, a swap would still compile.
    return {summary_count(summary, "failed"), summary_count(summary, "errored"), summary_count(summary, "aborted"),
            summary_count(summary, "blocked"), summary_count(summary, "skipped")};
}

// Names the slot without reading it, so printing the page dictionary opens no log file.
std::string LogSlot::str() const { return "<log slice " + std::to_string(slot) + ">"; }

Page build_page(const Value &context) {
    Value jobrun = attr(context, sym::jobrun);
    // Shared by each section's LogSlot and the returned Page, so the slices stay readable for as
    // long as either is held.
    auto logs = std::make_shared<PageLogs>();
    Value page = Value::dict();
    Dict &p = page.as_dict();
    p.reserve(8);
    Value scripts = Value::list();
    p.append_new("testscripts", scripts);
    for (const Value &script : items_of(attr(jobrun, sym::testscripts)))
        scripts.as_list().items.push_back(script_entry(script, logs));
    p.append_new("context", context);
    p.append_new("runtime", Value(runtime_text(attr(jobrun, sym::runtime))));
    Value stop = attr(jobrun, sym::stoptime);
    p.append_new("date", Value(date_text(stop)));
    Value summary = attr(context, sym::summary);
    // Checked here because the counters are read straight from the element; the error names
    // `failed`, the first counter read.
    if (!summary.is_element() || !summary.as_element()) no_attribute(summary, "failed");
    const Element &s = *summary.as_element();
    p.append_new("overall_result", Value(upper(outcome_name(overall_result(counts_of(s))))));
    // Skipped tests enter neither total: 5 passed, 1 passx, 2 skipped and 1 blocked give 6 passes
    // and 1 failure.
    p.append_new("total_pass", Value(summary_count(s, "passed") + summary_count(s, "passx")));
    p.append_new("total_fail", Value(summary_count(s, "failed") + summary_count(s, "errored") +
                                     summary_count(s, "aborted") + summary_count(s, "blocked")));
    p.append_new("end_time", end_time(stop));
    return {std::move(page), std::move(logs)};
}

void render_page(const Value &context, const PageWriter &write) {
    if (!g_renderer) throw RemoteError("RuntimeError", "the log view has no template renderer");
    Page page = build_page(context);
    // The template reads the slices while it renders; their files are closed however it ends.
    struct CloseFiles {
        // A plain reference is enough: `page` is declared before `closer` and so outlives it, and
        // the render call moves out `page.vars` alone.
        PageLogs &logs;
        ~CloseFiles() { logs.close_files(); }
    } closer{*page.logs};
    g_renderer->render(kTemplatePackage, kTemplateFolder, kTemplateName, std::move(page.vars), write);
}

std::string generate_html(const Value &context) {
    std::string out;
    // If rendering throws, the pieces gathered so far are lost with `out`, so a caller gets the
    // whole page or an error, whereas a writer given to `render_page` may have seen part of it.
    render_page(context, [&](std::string_view piece) { out.append(piece); });
    return out;
}

}  // namespace kiv::logview
