// The diagnostics and script reports. Both walk each test script's common setups, test cases and
// common cleanups (in that order) and their sections; steps nest, so the step walk keeps its own
// stack instead of recursing. Every read is total: a value missing from the tree, or of another type
// than expected, is answered as empty text or as stored, never as a failed request.
#include "server/diagnostics.h"

#include <string>
#include <vector>

#include "element/symbol.h"
#include "elements/infra.h"
#include "elements/initinfo.h"
#include "elements/names.h"
#include "elements/runinfo.h"
#include "elements/testscript.h"
#include "elements/testscript/testsegment.h"
#include "elements/testsuite.h"
#include "elements/testsuite/jobrun.h"
#include "elements/toplevel/plainlist.h"
#include "elements/tsinitinfo.h"
#include "elements/tsinitinfo/params.h"
#include "server/runner.h"
#include "server/treereads.h"

namespace kiv::server {

using namespace reads;

namespace {

/// Builds the entry of one step up to its "steps" key.
using StepEntry = Value (*)(const Element &stage);

/// The step entries of the stages in `holder`'s `teststages`, depth first, in list order. A stage
/// with nested stages gets their list under "steps", one without gets an empty dictionary.
Value step_entries(const Element &holder, StepEntry make) {
    Value top = Value::list();
    struct Frame {
        HeldItems stages;
        size_t next;
        List *out;  ///< a list of the answer, which no code of the tree reaches
    };
    std::vector<Frame> stack{{items_at(holder, sym::teststages), 0, &top.as_list()}};
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next >= f.stages.size()) {
            stack.pop_back();
            continue;
        }
        const Value item = f.stages[f.next++];
        if (!item.is_element()) continue;  // a list holds only steps unless Python code put something else there
        List *out = f.out;
        const Element &stage = *item.as_element();
        Value entry = make(stage);
        HeldItems nested = items_at(stage, sym::teststages);
        if (nested.empty()) {
            entry.as_dict().set("steps", Value::dict());
            out->items.push_back(std::move(entry));
            continue;
        }
        // Steps made by requests nest at most kMaxStepDepth deep; this bound only stops a list that
        // Python code made to hold itself.
        if (stack.size() >= size_t(kMaxElementDepth))
            throw RemoteError("RecursionError", "steps nest deeper than " + std::to_string(kMaxElementDepth));
        Value inner = Value::list();
        List *inner_list = &inner.as_list();
        entry.as_dict().set("steps", std::move(inner));
        out->items.push_back(std::move(entry));
        stack.push_back({std::move(nested), 0, inner_list});  // `f` is not used past this point
    }
    return top;
}

/// The standard text of a date-time (microseconds only when not zero); other values as text.
Value time_text(const Value &v) { return Value(v.kind() == Kind::DateTime ? v.str() : text_of(v)); }

/// A list read from the tree, copied so the answer never shares the tree's list; none as an empty
/// list; any other value as stored.
Value list_copy(const Value &v) {
    if (v.is_list()) return Value::list(v.as_list().items);
    if (v.is_none()) return Value::list();
    return v;
}

Value runinfo_items(const Element &e, Sym list) { return list_copy(stored_path(e, {sym::runinfo, list, sym::items})); }

Value diag_step(const Element &stage) {
    Value d = Value::dict();
    Dict &o = d.as_dict();
    o.set("name", stored(stage, sym::name));
    o.set("result", Value(result_text(stage)));
    o.set("starttime", time_text(stored(stage, sym::starttime)));
    o.set("stoptime", time_text(stored(stage, sym::stoptime)));
    o.set("diags", runinfo_items(stage, sym::diags));
    return d;
}

Value script_step(const Element &stage) {
    Value d = Value::dict();
    Dict &o = d.as_dict();
    o.set("name", stored(stage, sym::name));
    o.set("result", Value(result_text(stage)));
    return d;
}

Value pause_entries(const Element &section) {
    Value out = Value::list();
    Ref<Element> ri = element_at(section, sym::runinfo);
    if (!ri) return out;
    for (const Value &p : items_at(*ri, sym::pauses)) {
        Value d = Value::dict();
        if (p.is_element()) {
            d.as_dict().set("condition", stored(*p.as_element(), sym::condition));
            d.as_dict().set("pausefile", stored(*p.as_element(), sym::pausefile));
        }
        out.as_list().items.push_back(std::move(d));
    }
    return out;
}

/// The items that the reports walk for one test script, in walk order, held.
std::vector<Value> walked_items(const Element &script) {
    std::vector<Value> out;
    for (Sym list : {sym::commonSetup, sym::testcases, sym::commonCleanup})
        for (const Value &v : items_at(script, list))
            if (v.is_element()) out.push_back(v);
    return out;
}

/// An item's sections (a test case) or common subsections (a common section); `is_case` tells
/// which kind the item counts as (an item with neither list counts as a test case).
HeldItems section_list(const Element &item, bool &is_case) {
    is_case = true;
    if (has_attr(item, sym::sections)) return items_at(item, sym::sections);
    if (has_attr(item, sym::commonsubsegments)) {
        is_case = false;
        return items_at(item, sym::commonsubsegments);
    }
    return HeldItems();
}

bool empty_name(const Value &v) { return v.is_none() || (v.is_text() && v.as_text().empty()); }

Value suite_entry(const Element &suite) {
    Value d = Value::dict();
    Dict &o = d.as_dict();
    o.set("name", stored_path(suite, {sym::initinfo, sym::name}));
    o.set("params", stored_path(suite, {sym::initinfo, sym::params, sym::cli}));
    o.set("testbed", stored_path(suite, {sym::initinfo, sym::testbed}));
    o.set("release", stored_path(suite, {sym::initinfo, sym::release}));
    o.set("image", stored_path(suite, {sym::initinfo, sym::image}));
    return d;
}

Value diag_section(const Element &section) {
    Value d = Value::dict();
    Dict &o = d.as_dict();
    o.set("name", stored(section, sym::name));
    o.set("result", Value(result_text(section)));
    o.set("diags", runinfo_items(section, sym::diags));
    o.set("comments", runinfo_items(section, sym::comments));
    o.set("errors", stored_path(section, {sym::runinfo, sym::errors}));
    o.set("steps", step_entries(section, &diag_step));
    o.set("pauses", pause_entries(section));
    return d;
}

Value diag_item(const Element &item) {
    Value d = Value::dict();
    Dict &o = d.as_dict();
    o.set("name", stored(item, sym::name));
    o.set("tag", stored(item, sym::tag));
    o.set("description", Value(trimmed(text_of(stored(item, sym::description)))));
    o.set("result", Value(result_text(item)));
    o.set("starttime", time_text(stored(item, sym::starttime)));
    o.set("stoptime", time_text(stored(item, sym::stoptime)));
    Value sections = Value::list();
    bool is_case;
    for (const Value &s : section_list(item, is_case))
        if (s.is_element()) sections.as_list().items.push_back(diag_section(*s.as_element()));
    o.set("sections", std::move(sections));
    if (is_case) {
        for (Sym s : {sym::swversion, sym::hwversion, sym::fwversion, sym::tstversion})
            o.set(sym_name(s), stored_path(item, {sym::initinfo, s}));
        Value attrs = stored_path(item, {sym::initinfo, sym::id, sym::attrs});
        const Value *id = attrs.is_dict() ? attrs.as_dict().find("name") : nullptr;
        o.set("id", id ? *id : Value());
    }
    return d;
}

Value diag_script(const Element &script) {
    Value d = Value::dict();
    Dict &o = d.as_dict();
    o.set("name", stored_path(script, {sym::initinfo, sym::script, sym::name}));
    o.set("path", stored_path(script, {sym::initinfo, sym::script, sym::path}));
    o.set("version", stored_path(script, {sym::initinfo, sym::script, sym::version}));
    o.set("pargs", stored_path(script, {sym::initinfo, sym::pargs}));
    o.set("logfile", stored_path(script, {sym::initinfo, sym::logfile, sym::filepath}));
    Value cases = Value::list();
    for (const Value &item : walked_items(script)) {
        // The first item with a path names a script whose record has no name.
        std::string path = text_of(stored(*item.as_element(), sym::path));
        if (empty_name(*o.find("name")) && !path.empty()) {
            o.set("name", Value(stem(path)));
            o.set("path", Value(path));
        }
        cases.as_list().items.push_back(diag_item(*item.as_element()));
    }
    o.set("testcases", std::move(cases));
    return d;
}

/// The element's slice of the run's log: its init-info's log file when it has one, else its own.
Ref<Element> log_file_of(const Element &e) {
    Value found = stored(e, sym::logfile);
    Value ii = stored(e, sym::initinfo);
    if (ii.truthy() && ii.is_element()) {
        Value own = stored(*ii.as_element(), sym::logfile);
        if (own.truthy()) found = own;
    }
    return Ref<Element>(found.truthy() && found.is_element() ? found.as_element() : nullptr);
}

void add_log_slice(Dict &o, const Element &e) {
    Ref<Element> lf = log_file_of(e);
    if (!lf) return;
    // Read before the path's text form, which may change the attributes.
    Value attrs = stored(*lf, sym::attrs), begin, size;
    if (attrs.is_dict()) {
        if (const Value *v = attrs.as_dict().find("begin")) begin = *v;
        if (const Value *v = attrs.as_dict().find("size")) size = *v;
    }
    o.set("logfile", Value(file_name(text_of(stored(*lf, sym::filepath)))));
    o.set("begin", std::move(begin));
    o.set("size", std::move(size));
}

Value script_item(const Element &item) {
    Value d = Value::dict();
    Dict &o = d.as_dict();
    o.set("name", stored(item, sym::name));
    o.set("result", Value(result_text(item)));
    Value sections = Value::list();
    bool is_case;
    for (const Value &s : section_list(item, is_case)) {
        if (!s.is_element()) continue;
        const Element &section = *s.as_element();
        Value sd = Value::dict();
        sd.as_dict().set("name", stored(section, sym::name));
        sd.as_dict().set("result", Value(result_text(section)));
        sd.as_dict().set("steps", step_entries(section, &script_step));
        add_log_slice(sd.as_dict(), section);
        sections.as_list().items.push_back(std::move(sd));
    }
    // "sections" comes before the log slice's keys.
    o.set("sections", std::move(sections));
    add_log_slice(o, item);
    return d;
}

Value script_script(const Element &script) {
    Value d = Value::dict();
    Dict &o = d.as_dict();
    o.set("name", stored_path(script, {sym::initinfo, sym::script, sym::name}));
    Value cases = Value::list();
    for (const Value &item : walked_items(script)) {
        if (empty_name(*o.find("name"))) o.set("name", Value(stem(text_of(stored(*item.as_element(), sym::path)))));
        cases.as_list().items.push_back(script_item(*item.as_element()));
    }
    o.set("testcases", std::move(cases));
    return d;
}

// --- the remote methods --------------------------------------------------------------------------

Value context_of(Runner &r, const Dict &kw) {
    return r.clients.get_client_ctx(*kw.find("clienthost"), *kw.find("pid"));
}

/// A context of the right kind that this server cannot read (a Python stand-in).
[[noreturn]] void not_native(const Value &ctx) {
    throw RemoteError("TypeError", "cannot report on " + ctx.type_name() + ": not an element of the report tree");
}

Value generate_diagnostics_report(Runner &r, Dict &kw) {
    Value cur = context_of(r, kw);
    if (context_kind(cur) != CtxKind::TestSuite) {
        InvalidRequest req;
        req.cur_ctx = cur;
        req.operation = Value(" generate diagnostics report ");
        req.clienthost = *kw.find("clienthost");
        req.pid = *kw.find("pid");
        r.policy.handle_invalid_request(RequestType::InvalidOperation, req);
        return Value();
    }
    if (!cur.is_element()) not_native(cur);
    return diagnostics_report(*cur.as_element());
}

Value generate_script_report(Runner &r, Dict &kw) {
    Value cur = context_of(r, kw);
    if (context_kind(cur) != CtxKind::JobRun) return Value();
    if (!cur.is_element()) not_native(cur);
    return script_report(*cur.as_element());
}

}  // namespace

Value diagnostics_report(const Element &suite) {
    Value jobrun = stored(suite, sym::jobrun);
    if (!jobrun.truthy()) return Value();
    Value d = Value::dict();
    d.as_dict().set("suite", suite_entry(suite));
    Value scripts = Value::list();
    if (jobrun.is_element())
        for (const Value &s : items_at(*jobrun.as_element(), sym::testscripts))
            if (s.is_element()) scripts.as_list().items.push_back(diag_script(*s.as_element()));
    d.as_dict().set("jobrun", std::move(scripts));
    return d;
}

Value script_report(const Element &jobrun) {
    Value scripts = Value::list();
    for (const Value &s : items_at(jobrun, sym::testscripts))
        if (s.is_element()) scripts.as_list().items.push_back(script_script(*s.as_element()));
    Value d = Value::dict();
    d.as_dict().set("jobrun", std::move(scripts));
    return d;
}

const MethodTable &diagnostics_methods() {
    static const MethodTable table = {
        method<&generate_diagnostics_report>("generate_diagnostics_report")
            .untraced()
            .caller()
            .answers("dict[str, typing.Any] | None")
            .doc("The diagnostics report of the run, asked from the test suite's context: the suite and, per "
                 "test script, its common setups, test cases and common cleanups with their sections and steps."),
        method<&generate_script_report>("generate_script_report")
            .untraced()
            .caller()
            .answers("dict[str, typing.Any] | None")
            .doc("The script report of the run, asked from the job run's context: results, steps and log "
                 "slices per test script; None from any other context."),
    };
    return table;
}

}  // namespace kiv::server
