// The queries: counts of the caller's test script or suite, results per test case and subtest, the
// test summaries and rerun information of every script, and the task-log search. Each reads the tree
// as it is when its request arrives and changes nothing. Fields are read as the interpreter reads
// attributes (own field, computed attribute, class default), so that the fall-backs of an element
// summary take the same road for every kind of element.
#include "server/queries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "element/symbol.h"
#include "elements/infra.h"
#include "elements/initinfo/id.h"
#include "elements/names.h"
#include "elements/results/summary.h"
#include "elements/testscript.h"
#include "elements/testscript/testoutcome.h"
#include "elements/testscript/testsegment.h"
#include "elements/testscript/teststage.h"
#include "elements/testscriptinitinfo.h"
#include "elements/testsuite.h"
#include "elements/testsuite/jobrun.h"
#include "errors/interrupt.h"
#include "errors/pytexts.h"
#include "log/log.h"
#include "log/trace.h"
#include "rpc/xmlrpc.h"
#include "server/runner.h"
#include "value/texts.h"

namespace kiv::server {

namespace {

// --- attribute reads -------------------------------------------------------------------------------

[[noreturn]] void no_attribute(std::string_view type, Sym s) {
    throw RemoteError("AttributeError", pytext::no_attribute(type, sym_name(s)));
}

/// Attribute `s` of `e`: its own field, else a computed attribute of its class, else a class default;
/// null when it has none. A computed value goes to `scratch`, which the result may then point to.
/// Fields are read as stored: an untouched container or child is its shared stand-in, which reads
/// as the field would once made, so a query makes nothing in the tree. Callers read through what
/// they get and copy out only plain values (texts, numbers), never a stand-in container or element.
const Value *attr(const Element &e, Sym s, Value &scratch) {
    if (const Value *v = e.stored_fields().find(s)) {
        // A packed child is read through `attr_in`; a packed dictionary is read from a copy.
        if (v->kind() != Kind::Packed || e.packs_element(s)) return v;
        scratch = e.unpacked(s, *v);
        return &scratch;
    }
    for (const ClassSpec *c = &e.class_spec(); c; c = c->base)
        for (const PropertySpec &p : c->properties)
            if (p.name == sym_name(s)) {
                scratch = p.get(e);
                return &scratch;
            }
    return e.class_default(s);
}

/// Attribute `s`, or the interpreter's AttributeError.
const Value &need(const Element &e, Sym s, Value &scratch) {
    const Value *v = attr(e, s, scratch);
    if (!v) no_attribute(e.type_as_str(), s);
    return *v;
}

/// The element that a value holds, for reading its attribute `next`; anything else (none included)
/// has no such attribute.
const Element &as_record(const Value &v, Sym next) {
    if (!v.is_element()) no_attribute(v.type_name(), next);
    return *v.as_element();
}

/// The element in attribute `s`, or null when the attribute is missing or holds no element (a read
/// of a field through it would fail: a missing field).
const Element *record(const Element &e, Sym s) {
    Value scratch;
    const Value *v = attr(e, s, scratch);
    return v && v->is_element() ? v->as_element() : nullptr;
}

/// The record in attribute `s`, or the AttributeError that reading `next` through it gives.
const Element &need_record(const Element &e, Sym s, Sym next) {
    Value scratch;
    return as_record(need(e, s, scratch), next);
}

/// Attribute `f` of the record in attribute `s` of `e`, or null when either is missing (a record
/// that `e` keeps packed is read as it stands, not made).
const Value *attr_in(const Element &e, Sym s, Sym f, Value &s1, Value &s2) {
    const Value *r = attr(e, s, s1);
    if (!r) return nullptr;
    if (r->kind() == Kind::Packed) return e.packed_field(s, *r, f, s2);
    return r->is_element() && r->as_element() ? attr(*r->as_element(), f, s2) : nullptr;
}

/// `e.s.f`, or the AttributeError that reading it gives (a packed record read as it stands).
const Value &need_in(const Element &e, Sym s, Sym f, Value &s1, Value &s2) {
    const Value &r = need(e, s, s1);
    if (r.kind() != Kind::Packed) return need(as_record(r, f), f, s2);
    if (const Value *v = e.packed_field(s, r, f, s2)) return *v;
    no_attribute(e.unpacked(s, r).as_element()->type_as_str(), f);
}

/// `e.result.value`.
Value result_value(const Element &e) {
    Value s1, s2;
    return need_in(e, sym::result, sym::value, s1, s2);
}

const List &iterable(const Value &v) {
    if (!v.is_list()) throw RemoteError("TypeError", pytext::not_iterable(v.type_name()));
    return v.as_list();
}

/// A dictionary entry of `d` read by subscription; the failures the interpreter names.
const Value *entry(const Value &d, std::string_view key) {
    if (!d.is_dict()) throw RemoteError("TypeError", pytext::not_subscriptable(d.type_name()));
    return d.as_dict().find(key);
}

std::string text_of(const Value &v) { return v.is_text() ? std::string(v.as_text()) : v.str(); }

// --- element summaries -----------------------------------------------------------------------------

/// The fields of an element summary that the rerun information keeps. A walk that only reads (no
/// answer to build) still reads every section and step, so that the rerun information fails where
/// the test summaries fail.
struct Brief {
    Value name, result, path;
};

/// Builds the answer as a value from the events of a walk (the calls an rpc::Writer takes), for
/// a caller in-process.
class ValueSink {
public:
    void begin_struct() { open(Value::dict()); }
    void member(std::string_view name) { key_ = name; }
    void end_struct() { open_.pop_back(); }
    void begin_array() { open(Value::list()); }
    void end_array() { open_.pop_back(); }
    void value(const Value &v) { add(v); }
    void text(std::string_view s) { add(Value(s)); }
    size_t written() const { return 0; }
    size_t room() const { return 0; }
    void expect(size_t) {}
    Value take() { return std::move(root_); }

private:
    Value *add(Value v) {
        if (open_.empty()) return &(root_ = std::move(v));
        // The innermost container only grows while it is open, so the pointers to it stay valid.
        Value &top = *open_.back();
        if (top.is_list()) {
            top.as_list().items.push_back(std::move(v));
            return &top.as_list().items.back();
        }
        top.as_dict().append_new(key_, std::move(v));
        return top.as_dict().find(key_);
    }
    void open(Value v) { open_.push_back(add(std::move(v))); }
    Value root_;
    std::vector<Value *> open_;
    std::string_view key_;  ///< a literal or a key that outlives the member's value
};

/// Takes the events of a walk that only reads.
struct NoSink {
    void begin_struct() {}
    void member(std::string_view) {}
    void end_struct() {}
    void begin_array() {}
    void end_array() {}
    void value(const Value &) {}
    void text(std::string_view) {}
    size_t written() const { return 0; }
    size_t room() const { return 0; }
    void expect(size_t) {}
};

/// The step entries of `stages` to `out`, depth first, without recursion.
template <class Sink> void walk_steps(const Value &stages, Sink &out) {
    struct Frame {
        Value items;  ///< held, so the list outlives the frame whatever happens to its owner
        size_t next;
    };
    std::vector<Frame> stack;
    auto enter = [&](const Value &v) {
        iterable(v);
        if (stack.size() >= size_t(kMaxElementDepth))
            throw RemoteError("RecursionError",
                              "steps nest deeper than " + std::to_string(kMaxElementDepth) + " levels");
        stack.push_back({v, 0});
    };
    enter(stages);
    while (!stack.empty()) {
        Frame &f = stack.back();
        const List &items = f.items.as_list();
        if (f.next == items.items.size()) {
            stack.pop_back();
            if (!stack.empty()) {  // the nested steps of a step: its entry ends with them
                out.end_array();
                out.end_struct();
            }
            continue;
        }
        // Copies: writing a value may run its text form, which may take the step out of the tree.
        const Value held = items.items[f.next++];
        const Element &step = as_record(held, sym::index);
        Value scratch[5];  // one per read: a computed record must outlive the reads through it
        const Value index = need(step, sym::index, scratch[0]);
        const Value name = need(step, sym::name, scratch[1]);
        const Value result = need_in(step, sym::result, sym::value, scratch[2], scratch[3]);
        const Value nested = need(step, sym::teststages, scratch[4]);
        out.begin_struct();
        out.member("index");
        out.value(index);
        out.member("name");
        out.value(name);
        out.member("result");
        out.value(result);
        out.member("steps");
        out.begin_array();
        if (nested.is_list() && nested.as_list().items.empty()) {
            out.end_array();
            out.end_struct();
        } else {
            enter(nested);
        }
    }
}

int64_t time_key(const DateTime &d) { return d.wall_us() - d.utcoffset_us.value_or(0); }

/// The section entries of an element's sections (or common subsections), by start time.
template <class Sink> void walk_sections(const Element &e, Sink &out) {
    Value scratch;
    const Value *list = attr(e, sym::sections, scratch);
    if (!list) list = attr(e, sym::commonsubsegments, scratch);
    if (!list) return;
    const List &items = iterable(*list);
    // A stable sort by start time: equal times keep list order.
    std::vector<std::pair<Value, Value>> keyed;  // each section held, with its start time
    keyed.reserve(items.items.size());
    bool all_times = true;
    for (const Value &item : held_items(items)) {
        const Element &section = as_record(item, sym::starttime);
        Value s;
        Value start = need(section, sym::starttime, s);
        all_times = all_times && start.kind() == Kind::DateTime;
        keyed.emplace_back(item, std::move(start));
    }
    if (keyed.size() > 1) {
        if (!all_times) {
            const Value *odd = &keyed[0].second;
            for (auto &k : keyed)
                if (k.second.kind() != Kind::DateTime) odd = &k.second;
            throw RemoteError("TypeError", pytext::not_comparable("<", odd->type_name(), keyed[0].second.type_name()));
        }
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
            return time_key(a.second.as_datetime()) < time_key(b.second.as_datetime());
        });
    }
    for (auto &[held, start] : keyed) {
        const Element &section = *held.as_element();
        Value s1, s2;
        const Value name = need(section, sym::name, s1);
        Value result = result_value(section);
        const Value stages = need(section, sym::teststages, s2);
        out.begin_struct();
        out.member("name");
        out.value(name);
        out.member("result");
        out.value(result);
        out.member("steps");
        out.begin_array();
        walk_steps(stages, out);
        out.end_array();
        out.end_struct();
    }
}

/// The display name: a non-empty name, else the tag; without either, the init-info's name as it is;
/// without that, the tag.
Value display_name(const Element &e) {
    Value s1, s2;
    if (const Value *n = attr(e, sym::name, s1)) {
        if (n->truthy()) return *n;
        if (const Value *t = attr(e, sym::tag, s2)) return *t;
    }
    if (const Element *ii = record(e, sym::initinfo))
        if (const Value *n = attr(*ii, sym::name, s1)) return *n;
    return need(e, sym::tag, s2);
}

/// Writes the element summary of `e` to `out`; returns its brief.
template <class Sink> Brief summarize(const Element &e, Sink &out) {
    Value s1, s2;
    Brief b;
    b.name = display_name(e);

    Value uid = b.name;
    if (const Element *ii = record(e, sym::initinfo))
        if (const Element *id = record(*ii, sym::id))
            if (const Value *attrs = attr(*id, sym::attrs, s1))
                if (const Value *v = entry(*attrs, "name")) uid = *v;

    Value description;
    bool described = false;
    if (const Value *extra = attr(e, sym::extra, s1); extra && extra->is_dict())
        if (const Value *v = extra->as_dict().find("description")) description = *v, described = true;
    if (!described)
        if (const Element *ii = record(e, sym::initinfo))
            if (const Value *v = attr(*ii, sym::description, s2)) description = *v, described = true;
    if (!described) description = need(e, sym::description, s2);

    Value s3;
    if (const Value *f = attr_in(e, sym::xref, sym::file, s3, s1)) {
        b.path = *f;
    } else {
        const Element &ii = need_record(e, sym::initinfo, sym::xref);
        b.path = need_in(ii, sym::xref, sym::file, s3, s1);
    }

    Value module("");
    if (const Value *extra = attr(e, sym::extra, s1); extra && extra->is_dict())
        if (const Value *v = extra->as_dict().find("module")) module = *v;

    b.result = result_value(e);

    out.begin_struct();
    out.member("uid");
    out.value(uid);
    out.member("name");
    out.value(b.name);
    out.member("description");
    out.value(description);
    out.member("path");
    out.value(b.path);
    out.member("module");
    out.value(module);
    out.member("result");
    out.value(b.result);
    out.member("sections");
    out.begin_array();
    walk_sections(e, out);
    out.end_array();
    out.end_struct();
    return b;
}

/// The element summary of `e` as a value.
Value summary_value(const Element &e) {
    ValueSink sink;
    summarize(e, sink);
    return sink.take();
}

// --- the run's test scripts ------------------------------------------------------------------------

/// The lists of a test script in the order the walks take them.
const Sym kContainers[] = {sym::commonSetup, sym::commonVerify, sym::commonModify, sym::testcases, sym::commonCleanup};

/// Calls `f(script)` for each test script of the job run, in start order.
template <class F> void each_script(Runner &r, F &&f) {
    Element *suite = r.state.suite();
    if (!suite) return;
    Value scratch;
    const Element &jobrun = need_record(*suite, sym::jobrun, sym::testscripts);
    Value scripts = need(jobrun, sym::testscripts, scratch);  // held: the walk reads it whole
    for (const Value &item : held_items(iterable(scripts))) f(as_record(item, sym::initinfo));
}

/// The script's task id, as the text that keys its entry: in the form a peer reads, so that two
/// ids that differ only in a character the wire replaces are one key on both sides, with the warning
/// of a shared id.
std::string task_key(const Element &script) {
    Value s;
    return rpc::wire_text(text_of(need(need_record(script, sym::initinfo, sym::taskid), sym::taskid, s)));
}

void shared_task_id(Runner &r, const std::string &key) {
    r.state.log.warning("Test scripts share the task id '" + key + "'; the answer holds the later one's entry.");
}

/// Sets `answer[key]`; a key that an earlier script took is replaced in its place, with a warning.
void put_by_task(Runner &r, Dict &answer, const std::string &key, Value v) {
    if (answer.contains(key)) shared_task_id(r, key);
    answer.set(key, std::move(v));
}

/// Sets a script's result under `key` (a test case's id, or `tcid.subtcid`, in the form a peer reads):
/// a key that an earlier test case or subtest of the script took keeps its place and holds the later
/// one's result, with a warning, as a shared task id does.
void put_result(Runner &r, Dict &results, const std::string &task, const std::string &key, Value v) {
    if (results.contains(key))
        r.state.log.warning("Test cases of the task id '" + task + "' share the result key '" + key +
                            "'; the answer holds the later one's result.");
    results.set(key, std::move(v));
}

/// The items of one list of a script.
Value container(const Element &script, Sym s) {
    Value scratch;
    Value v = need(script, s, scratch);
    iterable(v);
    return v;
}

/// Appends the summaries of an item's subtests, each named after the item's init-info name; stops
/// quietly at the first failure (a common section has no subtests), keeping what it appended.
/// Each summary is made whole before it is written, so that a failure leaves nothing of it behind.
template <class Sink> void append_subtests(const Element &item, Sink &out) {
    try {
        Value s1, s2;
        const Value &subtests = need(item, sym::subtests, s1);
        for (const Value &sub : held_items(iterable(subtests))) {
            Value summary = summary_value(as_record(sub, sym::name));
            const Value &prefix = need(need_record(item, sym::initinfo, sym::name), sym::name, s2);
            Value *name = summary.as_dict().find("name");
            if (!prefix.is_text() || !name->is_text())
                throw RemoteError("TypeError", pytext::str_concat(name->type_name()));
            *name = Value(std::string(prefix.as_text()) + "." + std::string(name->as_text()));
            out.value(summary);
        }
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        before_going_on();
    }
}

Value upper_result(const Value &result) {
    if (result.is_text()) return Value(upper_text(result.as_text()));
    // A text of a class of its own is a text all the same: its text form is its text.
    if (result.kind() == Kind::Foreign && result.as_foreign().is_instance_of(TypeTag::Text))
        return Value(upper_text(result.as_foreign().str()));
    no_attribute(result.type_name(), intern("upper"));
}

// --- handlers ----------------------------------------------------------------------------------------

Value current(Runner &r, const Dict &kw) { return r.clients.get_client_ctx(*kw.find("clienthost"), *kw.find("pid")); }

/// The counters of a summary as a plain dictionary, in the counter's order.
Value counts_of(const Value &summary) {
    const Element &s = as_record(summary, sym::aborted);
    Value d = Value::dict();
    for (Sym c : Summary::counters()) {
        Value scratch;
        const Value *v = attr(s, c, scratch);
        if (!v) throw RemoteError("KeyError", pytext::missing_key(sym_name(c)));
        d.as_dict().append_new(sym_name(c), *v);
    }
    return d;
}

/// The context's summary when it keeps counts (a test script or the suite); null otherwise.
const Value *summary_of(const Value &ctx, Value &scratch) {
    return ctx.is_element() ? attr(*ctx.as_element(), sym::summary, scratch) : nullptr;
}

Value get_summary(Runner &r, Dict &kw) {
    Value scratch;
    if (const Value *s = summary_of(current(r, kw), scratch)) return counts_of(*s);
    Value d = Value::dict();
    for (Sym c : Summary::counters()) d.as_dict().append_new(sym_name(c), Value(0));
    return d;
}

Value get_summary_detail(Runner &r, Dict &kw) {
    Value scratch, w;
    const Value *s = summary_of(current(r, kw), scratch);
    if (!s) return Value();
    Value d = counts_of(*s);
    d.as_dict().set("weight", need(as_record(*s, sym::weight), sym::weight, w));
    return d;
}

Value get_results(Runner &r, const Value &) {
    Value answer = Value::dict();
    each_script(r, [&](const Element &script) {
        std::string key = task_key(script);
        Value results = Value::dict();
        put_by_task(r, answer.as_dict(), key, results);
        Dict &out = results.as_dict();
        Value tcs = container(script, sym::testcases);
        for (const Value &item : held_items(tcs.as_list())) {
            const Element &tc = as_record(item, sym::initinfo);
            Value s1, s2;
            const Element &ii = need_record(tc, sym::initinfo, sym::id);
            std::string tcid = text_of(need(need_record(ii, sym::id, sym::idtypevalue), sym::idtypevalue, s1));
            Value tc_result = result_value(tc);
            Value subtests = need(tc, sym::subtests, s2);
            for (const Value &sub : held_items(iterable(subtests))) {
                const Element &st = as_record(sub, sym::initinfo);
                Value s3;
                const Element &sii = need_record(st, sym::initinfo, sym::id);
                std::string stid = text_of(need(need_record(sii, sym::id, sym::idtypevalue), sym::idtypevalue, s3));
                put_result(r, out, key, rpc::wire_text(tcid + "." + stid), result_value(st));
            }
            put_result(r, out, key, rpc::wire_text(tcid), std::move(tc_result));
        }
    });
    return answer;
}

[[noreturn]] void not_found(FaultCode code, const Value &id) {
    std::string text = text_of(id);
    throw ServerError(code, code == FaultCode::TestcaseNotFound ? faultmsg::testcase_not_found(text)
                                                                : faultmsg::subtest_not_found(text));
}

/// The one look-up behind get_tc_result and get_subtc_result: the script above the caller's
/// context, then the element with that id, else the not-found error of the element's kind.
template <FaultCode Missing> Value element_result(Runner &r, Dict &kw, const char *id_key) {
    const Value &id = *kw.find(id_key);
    Value cur = current(r, kw);
    Held<Element> script;
    try {
        script = find_parent_testscript(cur);
    } catch (const ServerError &e) {
        if (e.code() != int(FaultCode::TestscriptNotFound)) throw;
        not_found(Missing, id);
    }
    auto &ts = dynamic_cast<TestScript &>(*script);
    Held<Element> found;
    if constexpr (Missing == FaultCode::TestcaseNotFound) {
        found = ts.get_testcase(id);
    } else {
        // The caller's own test case first: another test case may hold a subtest of the same id.
        Held<Element> at = cur.is_element() ? cur.as_element() : nullptr;
        for (int hops = 0; at && at != script && hops <= kMaxElementDepth; ++hops, at = at->get_parent())
            if (auto *tc = dynamic_cast<TestOutcome *>(at.get())) {
                found = tc->get_subtest(id);
                break;
            }
        if (!found) found = ts.get_subtest(id);
    }
    if (!found) not_found(Missing, id);
    return result_value(*found);
}

Value get_tc_result(Runner &r, Dict &kw) { return element_result<FaultCode::TestcaseNotFound>(r, kw, "tcid"); }
Value get_subtc_result(Runner &r, Dict &kw) { return element_result<FaultCode::SubTestNotFound>(r, kw, "subtcid"); }

Value get_testsuite_info(Runner &, const Value &) { return Value::dict(); }

/// The interpreter's error for a file that cannot be opened or read.
[[noreturn]] void os_error(int err, const std::string &path) {
    const char *type = err == ENOENT                   ? "FileNotFoundError"
                       : err == EACCES || err == EPERM ? "PermissionError"
                       : err == EISDIR                 ? "IsADirectoryError"
                                                       : "OSError";
    throw RemoteError(type, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + repr_text(path));
}

/// Closes a descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool log_file_contains(Runner &r, Dict &kw) {
    const Value *msg = kw.find("msg");
    if (!msg) throw RemoteError("KeyError", pytext::missing_key("msg"));
    if (!msg->is_text()) throw RemoteError("TypeError", pytext::in_string(msg->type_name()));
    // Lines of the requests answered so far may wait for their round's flush.
    log::flush_pending();
    const std::string &path = r.state.logfile;
    Fd f{path.find('\0') == std::string::npos ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1};
    if (f.fd < 0) os_error(path.find('\0') == std::string::npos ? errno : EINVAL, path);
    const std::string_view needle = msg->as_text();
    // The log is read as text: line ends "\r\n" and "\r" read as "\n". It is read in chunks, each
    // searched together with the end of the one before, so that a match across chunks is found.
    constexpr size_t kChunk = 1 << 16;
    std::string raw(kChunk, '\0'), window;
    bool after_cr = false, found = needle.empty();
    for (;;) {
        ssize_t n = ::read(f.fd, raw.data(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            os_error(errno, path);
        }
        if (n == 0 || found) break;
        window.reserve(window.size() + size_t(n));
        for (ssize_t i = 0; i < n; ++i) {
            char c = raw[size_t(i)];
            if (c == '\n' && after_cr) {
                after_cr = false;
                continue;
            }
            after_cr = c == '\r';
            window += after_cr ? '\n' : c;
        }
        if (window.find(needle) != std::string::npos) {
            found = true;
            break;
        }
        if (window.size() >= needle.size()) window.erase(0, window.size() - (needle.size() - 1));
    }
    return found;
}

/// Entries of a script's summary list, not counting subtests; what is not a list counts none (the
/// walk itself fails there, in its order).
size_t entries_of(const Element &script) {
    size_t n = 0;
    for (Sym c : kContainers) {
        Value scratch;
        if (const Value *v = attr(script, c, scratch); v && v->is_list()) n += v->as_list().items.size();
    }
    return n;
}

/// Room for an answer whose size nothing tells in advance (the first one a server writes): once a
/// sample of its entries is written, the rest is expected at their average size. Room that the
/// caller made (for an answer as large as the last one) is left as it is.
class Room {
public:
    template <class Sink> Room(const Sink &out, size_t entries)
        : entries_(out.room() < kMadeRoom ? entries : 0), start_(out.written()) {}
    template <class Sink> void entry_written(Sink &out) {
        if (++done_ != kSample || entries_ < 2 * kSample) return;
        double rest = double(out.written() - start_) / double(done_) * double(entries_ - done_);
        out.expect(rest < 1e18 ? size_t(rest) : size_t(1e18));
    }

private:
    static constexpr size_t kSample = 64;
    static constexpr size_t kMadeRoom = size_t(1) << 20;
    size_t entries_, start_, done_ = 0;
};

/// The summary answer to `out`. It is the dictionary that a walk building it in place would leave:
/// "order" first, then each task id at its first place, holding the list of the last script with
/// that id. A task id "order" is no exception: that script's list takes the place of the order list,
/// and the ids of later scripts go on at its end. So each member's contents are known before
/// anything is written, and a member is written once.
template <class Sink> void summary_test(Runner &r, Sink &out) {
    std::vector<Value> scripts;  // held: a task id's text form may take a script out of the tree
    std::vector<std::string> keys;
    each_script(r, [&](const Element &script) {
        scripts.push_back(element_value(const_cast<Element *>(&script)));
        keys.push_back(task_key(script));
    });
    // A member's list: the summaries of one script (none for the first order list), then task ids.
    struct Member {
        std::string_view key;
        std::optional<size_t> script;
        std::vector<size_t> ids;  ///< indexes into `keys`
    };
    std::vector<Member> members{{"order", std::nullopt, {}}};
    std::unordered_map<std::string_view, size_t> at{{"order", 0}};  // key -> its place in `members`
    for (size_t i = 0; i < keys.size(); ++i) {
        members[0].ids.push_back(i);  // "order" keeps its first place, whatever list it holds
        auto [it, added] = at.try_emplace(keys[i], members.size());
        if (added) {
            members.push_back({keys[i], i, {}});
            continue;
        }
        Member &m = members[it->second];
        if (m.script) shared_task_id(r, keys[i]);
        m.script = i;
        m.ids.clear();
    }
    auto walk = [](const Element &script, auto &sink, auto &&each) {
        for (Sym c : kContainers) {
            Value items = container(script, c);
            for (const Value &item : held_items(items.as_list())) {
                const Element &e = as_record(item, sym::name);
                summarize(e, sink);
                append_subtests(e, sink);
                each();
            }
        }
    };
    // A script whose list a later one replaces is still read: where it fails, the request fails.
    std::vector<bool> kept(keys.size());
    for (const Member &m : members)
        if (m.script) kept[*m.script] = true;
    NoSink none;
    for (size_t i = 0; i < keys.size(); ++i)
        if (!kept[i]) walk(*scripts[i].as_element(), none, [] {});
    size_t entries = 0;
    for (const Member &m : members)
        if (m.script) entries += entries_of(*scripts[*m.script].as_element());
    Room room(out, entries);
    out.begin_struct();
    for (const Member &m : members) {
        out.member(m.key);
        out.begin_array();
        if (m.script) walk(*scripts[*m.script].as_element(), out, [&] { room.entry_written(out); });
        for (size_t id : m.ids) out.text(keys[id]);
        out.end_array();
    }
    out.end_struct();
}

Value get_summary_test(Runner &r, const Value &) {
    ValueSink sink;
    summary_test(r, sink);
    return sink.take();
}

/// The summary answer written straight into the reply.
void write_summary_test(Runner &r, rpc::Writer &out) { summary_test(r, out); }

Value get_rerun_info(Runner &r, const Value &) {
    Value answer = Value::dict(), order = Value::list();
    answer.as_dict().append_new("order", order);
    auto named = [](const char *name, const Value &result) {
        Value d = Value::dict();
        d.as_dict().append_new("name", Value(name));
        d.as_dict().append_new("result", upper_result(result));
        return d;
    };
    each_script(r, [&](const Element &script) {
        std::string key = task_key(script);
        // A record under "order" would replace the order list, which the answer cannot lose: the
        // request fails as a whole and says why, rather than answering without its order.
        if (key == "order")
            throw RemoteError("ValueError", "A test script has the task id 'order', the rerun answer's own key");
        order.as_list().items.emplace_back(key);
        // Every item is summarized (sections and steps read) in the walk order, the later of two
        // common setups or cleanups counting; the record keeps names, results and paths.
        std::optional<Brief> setup, cleanup;
        std::vector<Brief> tests;
        for (Sym c : kContainers) {
            Value items = container(script, c);
            for (const Value &item : held_items(items.as_list())) {
                NoSink none;
                Brief b = summarize(as_record(item, sym::name), none);
                if (c == sym::commonSetup) setup = std::move(b);
                else if (c == sym::commonCleanup) cleanup = std::move(b);
                else tests.push_back(std::move(b));
            }
        }
        Value testscript;
        auto take_path = [&](const Value &path) {
            if (!testscript.truthy()) testscript = path;
        };
        Value rec = Value::dict();
        Dict &d = rec.as_dict();
        d.append_new("commonSetup", setup ? named("common_setup", setup->result) : Value::dict());
        if (setup) take_path(setup->path);
        d.append_new("testcases", Value::list());
        d.append_new("commonCleanup", cleanup ? named("common_cleanup", cleanup->result) : Value::dict());
        if (cleanup) take_path(cleanup->path);
        List &list = d.find("testcases")->as_list();
        for (const Brief &b : tests) {
            Value t = Value::dict();
            t.as_dict().append_new("name", b.name);
            t.as_dict().append_new("result", upper_result(b.result));
            list.items.push_back(std::move(t));
            take_path(b.path);
        }
        d.append_new("testscript", std::move(testscript));
        put_by_task(r, answer.as_dict(), key, std::move(rec));
    });
    return answer;
}

Value find_parent_testscript_row(Runner &, const Value &cur_ctx) {
    return element_value(find_parent_testscript(cur_ctx));
}

Value summary_information_row(Runner &, const Value &obj) { return summary_information(as_record(obj, sym::name)); }

}  // namespace

Held<Element> find_parent_testscript(const Value &ctx) {
    Held<Element> at = ctx.is_element() ? ctx.as_element() : nullptr;
    for (int hops = 0; at && hops <= kMaxElementDepth; ++hops, at = at->get_parent())
        if (dynamic_cast<TestScript *>(at.get())) return at;
    throw ServerError(FaultCode::TestscriptNotFound, faultmsg::testscript_not_found());
}

Value summary_information(const Element &obj) { return summary_value(obj); }

const MethodTable &query_methods() {
    static const MethodTable table = {
        method<&get_summary>("get_summary")
            .caller()
            .answers("dict[str, int]")
            .doc("The result counts of the caller's test script or test suite; zero counts for any other context."),
        method<&get_summary_detail>("get_summary_detail")
            .untraced()
            .caller()
            .answers("dict[str, typing.Any] | None")
            .doc("The result counts and weight of the caller's test script or test suite; None for any other context."),
        method<&get_results>("get_results")
            .untraced()
            .answers("dict[str, dict[str, str]]")
            .doc("The results of every test case and subtest, per test script's task id."),
        method<&get_tc_result>("get_tc_result")
            .caller()
            .checks({arg("tcid", TypeTag::Text).mandatory()})
            .answers("str")
            .doc("The result of a test case of the caller's test script."),
        method<&get_subtc_result>("get_subtc_result")
            .caller()
            .checks({arg("subtcid", TypeTag::Text).mandatory()})
            .answers("str")
            .doc("The result of a subtest of the caller's test case, else of its test script."),
        method<&get_testsuite_info>("get_testsuite_info")
            .untraced()
            .answers("dict[str, typing.Any]")
            .doc("An empty dictionary."),
        method<&log_file_contains>("log_file_contains")
            .untraced()
            .reads({arg("msg", TypeTag::Text).mandatory()})
            .doc("Whether the task log file holds the text `msg`."),
        method<&get_summary_test>("get_summary_test")
            .untraced()
            .streams(&write_summary_test)
            .answers("dict[str, list[typing.Any]]")
            .doc("Per test script's task id, the summaries of its common sections, test cases and subtests."),
        method<&get_rerun_info>("get_rerun_info")
            .untraced()
            .answers("dict[str, typing.Any]")
            .doc("Per test script's task id, the results of its common sections and test cases and its file."),
        method<&find_parent_testscript_row, Shape::Own>("_find_parent_testscript", {"cur_ctx"})
            .untraced()
            .doc("The nearest test script at or above a context."),
        method<&summary_information_row, Shape::Own>("_summary_information", {"obj"})
            .untraced()
            .doc("The summary of a common section, test case or subtest."),
    };
    return table;
}

}  // namespace kiv::server
