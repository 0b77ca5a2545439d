// The test-management records built from the report tree, their results file and the upload. Every
// record is built in memory before the package writes anything, so a record that cannot be built
// leaves no file; an upload failure is logged and answered as false, and the results file stays (an
// interrupt is no failure: it reaches the caller).
#include "server/vanta.h"

#include <sys/utsname.h>

#include <string>
#include <utility>

#include "args/argschecker.h"
#include "element/symbol.h"
#include "elements/initinfo.h"
#include "elements/initinfo/id.h"
#include "elements/names.h"
#include "elements/results/summary.h"
#include "elements/runinfo.h"
#include "elements/testscript.h"
#include "elements/testscript/basetestoutcome.h"
#include "elements/testsuite.h"
#include "elements/testsuite/jobrun.h"
#include "elements/toplevel/plainlist.h"
#include "elements/tsinitinfo.h"
#include "elements/tsinitinfo/params.h"
#include "elements/vanta.h"
#include "errors/interrupt.h"
#include "log/trace.h"
#include "server/runner.h"
#include "server/treereads.h"
#include "value/clock.h"
#include "value/texts.h"

namespace kiv::server {

using namespace reads;

namespace {

// Set through set_vanta_port and not owned here. While it is null, the three remote methods below
// fail in port() with an AttributeError.
VantaPort *g_port = nullptr;

VantaPort &port() {
    if (!g_port) throw RemoteError("AttributeError", "the test-management package is not available");
    return *g_port;
}

/// The interpreter's text form (`str`), none included.
std::string str_of(const Value &v) { return v.is_text() ? std::string(v.as_text()) : safe_str(v); }

/// A date-time in `fmt`; another value as its text (none as empty text).
Value formatted(const Value &v, std::string_view fmt) {
    return Value(v.kind() == Kind::DateTime ? format_datetime(v.as_datetime(), fmt) : text_of(v));
}

/// "%b-%d-%y %H:%M:%S" with the C locale's month names.
Value summary_time(const Value &v) {
    if (v.kind() != Kind::DateTime) return Value(text_of(v));
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    DateTime d = v.as_datetime();
    // The year, day and time come from format_datetime, the month from the table: March is (3 +
    // 11) % 12 = 2, which is Mar. Adding 11 rather than subtracting 1 keeps the index inside the
    // table even for a month of 0.
    return Value(std::string(months[(d.month + 11) % 12]) + format_datetime(d, "-%d-%y %H:%M:%S"));
}

/// The diagnostics lines of the stages under `holder`, each stage's nested lines before its own,
/// depth first; iterative, so step nesting never deepens the stack.
void step_lines(const Element &holder, std::vector<std::string> &lines);

void own_diags(const Element &e, std::vector<std::string> &lines) {
    Value items = stored_path(e, {sym::runinfo, sym::diags, sym::items});
    // A stage without runinfo, diags or items arrives here as none and adds no lines.
    if (!items.is_list()) return;
    for (const Value &line : held_items(items.as_list())) lines.push_back(text_of(line));
}

void step_lines(const Element &holder, std::vector<std::string> &lines) {
    // One level of the walk: the stages at that level, the position of the next one to visit, and
    // the stage they belong to. For a stage A holding A1 and A2, followed by B, the lines come out
    // as A1, A2, A, B.
    struct Frame {
        HeldItems stages;
        size_t next;
        Value owner;  ///< the stage whose own lines follow its nested ones; none at the top
    };
    std::vector<Frame> stack{{items_at(holder, sym::teststages), 0, Value()}};
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next >= f.stages.size()) {
            // The owner is moved out first because pop_back destroys the frame that f refers to.
            // Its own lines are added only now, when its nested stages are done.
            Value owner = std::move(f.owner);
            stack.pop_back();
            if (owner.is_element()) own_diags(*owner.as_element(), lines);
            continue;
        }
        Value item = f.stages[f.next++];
        if (!item.is_element()) continue;
        // Each open level has one frame, so the stack's size is the current depth. The limit also
        // ends the walk when a stage contains itself, which would otherwise add frames until
        // memory ran out.
        if (stack.size() >= size_t(kMaxElementDepth))
            throw RemoteError("RecursionError", "steps nest deeper than " + std::to_string(kMaxElementDepth));
        // The nested stages are read into a local before item is moved into the new frame as its
        // owner; after the move item no longer refers to the stage.
        HeldItems nested = items_at(*item.as_element(), sym::teststages);
        stack.push_back({std::move(nested), 0, std::move(item)});  // `f` is not used past this point
    }
}

// Collects the lines section by section, the lines of a section's steps before the section's own,
// and joins them with line feeds. There is no line feed after the last line, and a test without
// lines gives empty text.
std::string diag_text(const Element &test) {
    std::vector<std::string> lines;
    for (const Value &s : items_at(test, sym::sections)) {
        if (!s.is_element()) continue;
        step_lines(*s.as_element(), lines);
        own_diags(*s.as_element(), lines);
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// The name is an entry of the dictionary in initinfo.id.attrs, not a field of the id record. A
// null test, a missing link or a missing entry gives none.
Value id_name(const Ref<Element> &test) {
    Value attrs = test ? stored_path(*test, {sym::initinfo, sym::id, sym::attrs}) : Value();
    const Value *n = attrs.is_dict() ? attrs.as_dict().find("name") : nullptr;
    return n ? *n : Value();
}

// A test case's id is its name as stored, whatever its type. A subtest's id is text built from
// both names and the variance: parent login, subtest retry and variance fast give
// login.retry(fast). A missing name is not left out but appears as the interpreter's text for
// none, and a variance that is not truthy adds no parentheses.
Value test_id(const Element &test, bool subtest) {
    Ref<Element> self(const_cast<Element *>(&test));
    if (!subtest) return id_name(self);
    Held<Element> parent = test.get_parent();
    std::string id = str_of(id_name(Ref<Element>(parent.get())));
    id += "." + str_of(id_name(self));
    Value variance = stored_path(test, {sym::initinfo, sym::id, sym::variance});
    if (variance.truthy()) id += "(" + str_of(variance) + ")";
    return Value(id);
}

// Accepts an integer or text that parses as a decimal number, so the text 12 counts as 12. A
// missing summary or counter is an error rather than zero, and since the fields are built before
// the results file is written, it stops the report with no file made.
int64_t counter(const Ref<Element> &summary, Sym s) {
    Value v = summary ? stored(*summary, s) : Value();
    if (v.is_int()) return v.as_int();
    if (v.is_text())
        if (auto n = parse_decimal(v.as_text())) return *n;
    throw RemoteError("TypeError", "summary counter " + sym_name(s) + " is not a number: " + v.repr());
}

std::string node_name() {
    struct utsname u {};
    return uname(&u) == 0 ? std::string(u.nodename) : std::string();
}

// Removes the key as well as reading it, so what remains in kw is what no caller has asked for
// yet. The fallback serves a missing key only: a key given as none yields none.
Value take(Dict &kw, std::string_view key, Value fallback = Value()) {
    Value *v = kw.find(key);
    if (!v) return fallback;
    Value out = std::move(*v);
    kw.erase(key);
    return out;
}

// --- the remote methods --------------------------------------------------------------------------

Value generate_vanta_report(Runner &r, const Value &given) {
    if (!given.is_dict())
        throw RemoteError("TypeError", "generate_vanta_report() takes a keyword dictionary, not " + given.type_name());
    Dict kw = given.as_dict();  // keys are taken out of a copy: nothing carries over to the caller
    // The caller's identity is dropped here because the rest of kw is handed to the importer at
    // the end.
    take(kw, "clienthost");
    take(kw, "pid");
    // The name is checked before the port is asked for or a record is built, so a bad filename is
    // the first error reported. A filename given as none does not become vanta; it fails the
    // check.
    std::string prefix = checked_prefix(take(kw, "filename", Value("vanta")));
    VantaPort &p = port();
    Element *suite = r.state.suite();
    if (!suite) throw RemoteError("AttributeError", "the report holds no test suite");
    // Every record is built before the package writes anything.
    VantaFields f = vanta_fields(*suite, r.state.log);
    Value global = p.make_record(VantaRecord::Global, f.global);
    Value results = Value::list();
    for (const Dict &d : f.results) results.as_list().items.push_back(p.make_record(VantaRecord::Result, d));
    Value summary = p.make_record(VantaRecord::Summary, f.summary);
    p.write_file(r.state.logsdir, prefix, global, results, summary);

    // Without a truthy post the work ends here with none as the answer; the results file is
    // already written.
    if (!take(kw, "post", Value(false)).truthy()) return Value();
    r.state.log.info("Uploading results to VANTA. Might take some time...");
    std::string path = r.state.logsdir + "/" + prefix + ".results";
    Value dns = take(kw, "dns");
    // A value in the request wins. One that is missing, none or otherwise not truthy is replaced
    // by the one the report holds, which may itself be none.
    if (!dns.truthy()) dns = stored_path(*suite, {sym::vanta, sym::dnsname});
    Value user = take(kw, "vanta_user");
    if (!user.truthy()) user = stored_path(*suite, {sym::initinfo, sym::submitter});
    // The importer gets these by position: the results path, the address, the user, then the four
    // options in the order listed, with none for an option not given. Each take also removes its
    // key, so kw holds just the remaining keywords when it is passed beside args.
    std::vector<Value> args{Value(path), dns, user};
    for (const char *k : {"norix_commands_file", "folder", "config_id", "importer_options"})
        args.push_back(take(kw, k));
    // The address and the user may come from the report rather than the request: what they hide
    // is hidden in the upload's lines too (its error may quote an address's password alone).
    std::vector<std::string> hidden;
    for (const Value &a : args) log::secret_values(a, hidden);
    // A host given without a scheme (`user:password@host`) holds a user part all the same.
    if (dns.is_text()) log::host_secrets(dns.as_text(), hidden);
    // Declared outside the try so that it still stands while the catch block logs the error text.
    log::HidingScope hiding{log::HiddenForms(hidden)};
    try {
        p.call_importer(args, kw);
    } catch (const std::exception &e) {
        // Lets a pending interrupt leave before anything is logged, so it is neither recorded as a
        // failed upload nor answered with false.
        before_going_on();
        r.state.log.error("Uploading results to VANTA failed: " + error_text(e));
        return Value(false);
    }
    return Value(true);
}

// Builds the same records as generate_vanta_report, in the same order, but returns them and writes
// and uploads nothing. All the fields are gathered before the first record is made.
Value generate_vanta_results(Runner &r) {
    VantaPort &p = port();
    Element *suite = r.state.suite();
    if (!suite) throw RemoteError("AttributeError", "the report holds no test suite");
    VantaFields f = vanta_fields(*suite, r.state.log);
    Value global = p.make_record(VantaRecord::Global, f.global);
    Value results = Value::list();
    for (const Dict &d : f.results) results.as_list().items.push_back(p.make_record(VantaRecord::Result, d));
    Value summary = p.make_record(VantaRecord::Summary, f.summary);
    return Value::tuple({global, results, summary});
}

Value get_vanta_resultrecord(Runner &, const Value &test) {
    VantaPort &p = port();
    // Only rules out values that are no element at all. Whether the element is a test case or a
    // subtest is checked in vanta_result_fields, which raises the same kind of error.
    if (!test.is_element())
        throw RemoteError("TypeError",
                          "get_vanta_resultrecord() takes a test case or a subtest, not " + test.type_name());
    return p.make_record(VantaRecord::Result, vanta_result_fields(*test.as_element()));
}

}  // namespace

// The port must stay alive for as long as it is set, since only the pointer is kept. Passing null
// takes it away again.
void set_vanta_port(VantaPort *p) { g_port = p; }
VantaPort *vanta_port() { return g_port; }

std::string checked_prefix(const Value &prefix) {
    if (!prefix.is_text())
        throw ArgumentError(ArgErrorKind::TypeMismatch,
                            {TypeSpec::of(TypeTag::Text).as_value(), Value(type_of(prefix)), Value("filename")});
    std::string name = prefix.as_text();
    // The prefix is joined to the log directory to form a path. A slash would lead into another
    // folder, and a zero byte would end the path early in the system's file calls. A name such as
    // run.1 passes, while a/b is refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw ArgumentError(ArgErrorKind::StrInvalidOption,
                            {Value(name), Value("filename"), Value::list({Value("a plain file name")})});
    return name;
}

// Starts with the suite's name, adds the attributes of the suite's vanta record in their stored
// order, and ends with custom_attr_c. A suite without that record still gets the first and the
// last.
Dict vanta_global_fields(const Element &suite, const log::Logger &log) {
    Dict g;
    g.set("test_suite", stored_path(suite, {sym::initinfo, sym::name}));
    if (Ref<Element> v = element_at(suite, sym::vanta))
        for (const Value &a : items_at(*v, sym::attributes)) {
            if (!a.is_element()) continue;
            Value attrs = stored(*a.as_element(), sym::attrs);
            const Value *n = attrs.is_dict() ? attrs.as_dict().find("name") : nullptr;
            std::string name = text_of(n ? *n : Value());
            // This key is set below to a dictionary holding the archive file, which would replace
            // the attribute's value; it is skipped with a warning so the loss shows in the log.
            if (name == "custom_attr_c") {
                log.warning("Test-management attribute custom_attr_c is reserved for the archive file; not written");
                continue;
            }
            // Attributes are set after test_suite, so one of that name replaces the suite's name,
            // and of two attributes with the same name the later one counts.
            g.set(name, stored(*a.as_element(), sym::value));
        }
    Value custom = Value::dict();
    custom.as_dict().set("archive_file", stored(suite, sym::archivefile));
    g.set("custom_attr_c", std::move(custom));
    return g;
}

Dict vanta_result_fields(const Element &test) {
    CtxKind kind = context_kind(element_value(const_cast<Element *>(&test)));
    // A client can pass any element through get_vanta_resultrecord, so the kind is checked before
    // fields are read. The calls from vanta_fields go through the same check.
    if (kind != CtxKind::TestOutcome && kind != CtxKind::SubTestOutcome)
        throw RemoteError("TypeError",
                          "get_vanta_resultrecord() takes a test case or a subtest, not " + test.type_as_str());
    const bool subtest = kind == CtxKind::SubTestOutcome;
    // Held: the text forms read below may run code that drops them from the tree.
    Held<Element> parent = test.get_parent();
    // A test case has the script as its parent; a subtest has a test case there, so the script is
    // one level higher. With no parent, script is null and the script's path and version are
    // written as none.
    Held<Element> script = parent && context_kind(element_value(parent)) == CtxKind::TestScript
                               ? parent
                               : (parent ? parent->get_parent() : nullptr);
    auto info = [&](Sym s) { return stored_path(test, {sym::initinfo, s}); };
    auto script_info = [&](Sym s) { return script ? stored_path(*script, {sym::initinfo, sym::script, s}) : Value(); };

    Dict d;
    d.set("descr", info(sym::description));
    d.set("id", test_id(test, subtest));
    d.set("starttime", formatted(stored(test, sym::starttime), "%Y-%m-%d %H:%M:%S"));
    d.set("stoptime", formatted(stored(test, sym::stoptime), "%Y-%m-%d %H:%M:%S"));
    d.set("logfile", stored_path(test, {sym::initinfo, sym::logfile, sym::filepath}));
    d.set("name", info(sym::name));
    Value pargs = info(sym::pargs);
    // Arguments that are none or empty are written as empty text, unlike the other fields here,
    // which keep a none.
    d.set("pargs", pargs.truthy() ? pargs : Value(""));
    d.set("result", Value(result_text(test)));
    d.set("script", script_info(sym::path));
    d.set("script_version", script_info(sym::version));
    for (Sym s : {sym::swversion, sym::hwversion, sym::fwversion, sym::tstversion}) d.set(sym_name(s), info(s));
    d.set("diag", Value(diag_text(test)));
    Value extra = stored(test, sym::vantaextra);
    // Added last, so an extra entry named like a field above, such as descr, replaces it. An extra
    // value that is not a dictionary is ignored.
    if (extra.is_dict())
        for (auto &[k, v] : extra.as_dict().items) d.set(k, v);
    return d;
}

Dict vanta_summary_fields(const Element &suite) {
    Ref<Element> summary = element_at(suite, sym::summary);
    auto info = [&](std::initializer_list<Sym> path) {
        Ref<Element> ii = element_at(suite, sym::initinfo);
        return ii ? stored_path(*ii, path) : Value();
    };
    // All seven counters are read before any field is set, in the order written, so the first one
    // that is missing or not a number is the one named in the error.
    int64_t passed = counter(summary, sym::passed), passx = counter(summary, sym::passx),
            aborted = counter(summary, sym::aborted), errored = counter(summary, sym::errored),
            skipped = counter(summary, sym::skipped), failed = counter(summary, sym::failed),
            blocked = counter(summary, sym::blocked);
    Dict d;
    d.set("brix_user", info({sym::submitter}));
    d.set("brix_version", info({sym::brix, sym::version}));
    d.set("cli_arguments", info({sym::params, sym::cli}));
    d.set("test_bed", info({sym::testbed}));
    d.set("suite_file_name", info({sym::jobid}));
    d.set("submitter", info({sym::submitter}));
    d.set("test_host", Value(node_name()));
    d.set("arch_file", stored(suite, sym::archivefile));
    d.set("start_time", summary_time(stored(suite, sym::starttime)));
    // The total is the sum of the seven counters, not a stored value. With 5 passed, 1 passx, 2
    // failed and the rest 0, num_scripts is 8, num_successes 6 and num_failures 2.
    d.set("num_scripts", Value(passed + passx + aborted + errored + skipped + failed + blocked));
    d.set("num_successes", Value(passed + passx));
    d.set("num_failures", Value(failed));
    d.set("num_aborted", Value(aborted));
    d.set("num_never_ran", Value(blocked));
    d.set("num_crashes", Value(errored));
    // Pauses and reloads have no counter in the summary read above; both are written as a fixed 0.
    d.set("num_pauses", Value(0));
    d.set("num_reloads", Value(0));
    d.set("num_skipped", Value(skipped));
    d.set("end_time", summary_time(stored(suite, sym::stoptime)));
    return d;
}

// Gathers the fields of all the records without needing the port. An error in any of them leaves
// through here, so callers get the complete set or nothing.
VantaFields vanta_fields(const Element &suite, const log::Logger &log) {
    VantaFields f;
    f.global = vanta_global_fields(suite, log);
    Value jobrun = stored(suite, sym::jobrun);
    // A suite whose jobrun is not an element gives no result records, but its global and summary
    // fields are still built.
    if (jobrun.is_element())
        for (const Value &script : items_at(*jobrun.as_element(), sym::testscripts)) {
            if (!script.is_element()) continue;
            for (const Value &tc : items_at(*script.as_element(), sym::testcases)) {
                if (!tc.is_element()) continue;
                // Subtests come before the test case they belong to: a case T with subtests a and
                // b gives a, b, T. Entries that are not elements are skipped at each level.
                for (const Value &sub : items_at(*tc.as_element(), sym::subtests))
                    if (sub.is_element()) f.results.push_back(vanta_result_fields(*sub.as_element()));
                f.results.push_back(vanta_result_fields(*tc.as_element()));
            }
        }
    f.summary = vanta_summary_fields(suite);
    return f;
}

const MethodTable &vanta_methods() {
    // Built once, on the first call, and shared afterwards. With the empty default for kwargs,
    // generate_vanta_report writes vanta.results and uploads nothing.
    static const MethodTable table = {
        method<&generate_vanta_report>("generate_vanta_report", {Param{"kwargs", Value::dict()}})
            .needs(Needs::TestManagement)
            .doc("Writes the run's test-management results file <filename>.results (default vanta) in the log "
                 "directory and, when post is true, uploads it: True when the upload returned, False when it "
                 "failed, None when none was asked for."),
        method<&generate_vanta_results, Shape::Own>("generate_vanta_results")
            .untraced()
            .needs(Needs::TestManagement)
            .doc("The run's test-management records: (global record, result records, summary record)."),
        method<&get_vanta_resultrecord, Shape::Own>("get_vanta_resultrecord", {"test"})
            .untraced()
            .needs(Needs::TestManagement)
            .doc("The test-management result record of one test case or subtest."),
    };
    return table;
}

}  // namespace kiv::server
