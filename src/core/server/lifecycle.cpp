// The start and stop requests of every context kind. Each request is checked whole before anything
// changes; an accepted start builds and links its element completely (log slice included) before it
// is pushed, and rolls its element back out of the container when that fails, so no request leaves
// a half-made element behind.
#include "server/lifecycle.h"

#include <optional>
#include <utility>

#include "element/symbol.h"
#include "elements/clean.h"
#include "elements/handlers.h"
#include "elements/names.h"
#include "elements/testscript.h"
#include "elements/testsuite.h"
#include "elements/testsuite/jobrun.h"
#include "elements/toplevel/kivreport_top.h"
#include "errors/pytexts.h"
#include "server/recording.h"
#include "server/request.h"
#include "server/runner.h"
#include "value/texts.h"

namespace kiv::server {

namespace {

// --- small helpers -------------------------------------------------------------------------------

CtxKind kind_of(const Value &v) { return context_kind(v); }
bool is_outcome(CtxKind k) { return k == CtxKind::TestOutcome || k == CtxKind::SubTestOutcome; }

bool is_common_tag(std::string_view tag) {
    return tag == "commonSetup" || tag == "commonVerify" || tag == "commonCleanup" || tag == "commonModify";
}

Sym sym_of(std::string_view name) { return intern(name); }

Received cls(CtxKind k) {
    Received r;
    r.kind = k;
    return r;
}

Value current(Runner &r, const Who &w) { return r.clients.get_client_ctx(w.host, w.pid); }

void push(Runner &r, const Who &w, Element &e) { r.clients.push_client_ctx(w.host, w.pid, element_value(&e)); }

/// Pops an accepted context from the stack it was found on: the caller's own, or the ancestor's
/// whose current context the caller inherited, so that no stopped element stays current.
void pop(Runner &r, const Who &w, const Value &ctx) {
    if (!r.clients.pop_found_ctx(w.host, w.pid, ctx)) r.clients.pop_client_ctx(w.host, w.pid);
}

/// Takes the invalid-request path for a request that names a context of kind `received`.
void reject(Runner &r, RequestType type, const Value &cur, Received received, const Who &w) {
    InvalidRequest req;
    req.cur_ctx = cur;
    req.received = std::move(received);
    req.clienthost = w.host;
    req.pid = w.pid;
    r.policy.handle_invalid_request(type, req);
}

void reject_duplicate(Runner &r, const Value &cur, CtxKind kind, const Value &id, const Who &w) {
    InvalidRequest req;
    req.cur_ctx = cur;
    req.received = cls(kind);
    req.id = id;
    req.clienthost = w.host;
    req.pid = w.pid;
    r.policy.handle_invalid_request(RequestType::DuplicateId, req);
}

/// Mandatory ids and paths may not be nil: refused as a value of the wrong type, before anything.
void refuse_nil(const Dict &kw, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys)
        if (const Value *v = kw.find(k); v && v->is_none())
            throw ArgumentError(ArgErrorKind::TypeMismatch,
                                {TypeSpec::of(TypeTag::Text).as_value(), Value(type_of(*v)), Value(std::string(k))});
}

/// Calls the declared operation `name` of an element's class (or of a base) with positional values
/// and keyword values, as the element's Python method would be called.
Value call_op(Element &e, std::string_view name, std::vector<Value> pos, Dict kw = {}) {
    for (const ClassSpec *c = &e.class_spec(); c; c = c->base)
        for (const MethodSpec &m : c->methods)
            if (m.name == name) {
                Args a(std::move(pos), std::move(kw));
                CallArgs ca;
                ca.values = bind_params(c->name, m.name, m.params, a, m.takes_kwargs);
                ca.kw = std::move(a.kw);
                return m.fn(e, ca);
            }
    throw RemoteError("AttributeError", pytext::no_attribute(e.type_as_str(), name));
}

size_t list_size(const Element &e, Sym list) {
    const Value *v = e.find(list);
    return v && v->is_list() ? v->as_list().items.size() : 0;
}

void append_to(Element &owner, Sym list, Element &child) {
    Value *v = owner.own(list);
    if (!v || !v->is_list()) {
        owner.set(list, Value::list());
        v = owner.own(list);
    }
    v->as_list().items.push_back(element_value(&child));
}

/// Takes `child` back out of `owner`'s list (a failed start leaves nothing behind).
void remove_from(Element &owner, Sym list, Element *child) {
    Value *v = owner.own(list);
    if (!v || !v->is_list()) return;
    auto &items = v->as_list().items;
    for (size_t i = items.size(); i-- > 0;)
        if (items[i].is_element() && items[i].as_element() == child) {
            Value gone = v->as_list().take(i);  // dropped once the list is whole again
            return;
        }
}

/// The path a log slice is taken on: a text as it is; nil as the empty path.
std::string path_text(const Value &v) { return v.is_none() ? std::string() : v.str(); }

/// What a start hands to its container's add operation: the request less its "result", which
/// `link_and_slice` records once the new element is linked (so that it is counted).
Dict without_result(const Dict &kw) {
    Dict args = kw;
    args.erase("result");
    return args;
}

/// Links `child` (made and appended by `container`'s add operation), starts its log slice and
/// records the request's `result` (when given) on it; on a failure the child is taken out of `list`
/// again and the error goes on.
void link_and_slice(Runner &r, Element &container, Sym list, Element &child, const std::string &path,
                    const Value *result) {
    try {
        child.set_parent(&container);
        child.start_logfile(path);
        if (result) {
            // Refused as the element's own setter refuses it, before anything is counted.
            Dict given;
            given.set("result", *result);
            child.check_args(given);
            record_result(r, element_value(&child), *result);
        }
    } catch (...) {
        remove_from(container, list, &child);
        throw;
    }
}

/// Calls the request `name` on the very dictionary `kw`, so that what it writes there (presets, a
/// lower-cased result) reaches the caller, as one dictionary passed on would.
void pass_on(Runner &r, std::string_view name, Dict &kw) {
    Params p{Value::dict()};
    p[0].as_dict() = std::move(kw);
    struct Back {
        Dict &to;
        Value &from;
        ~Back() { to = std::move(from.as_dict()); }
    } back{kw, p[0]};
    r.dispatcher.call_in_place(name, p);
}

/// The standard stop: result, stop stamps, log slice, pop.
void standard_stop(Runner &r, Dict &kw, const Who &w, const Value &cur) {
    Element &e = *elem(cur);
    if (kw.contains("result")) pass_on(r, "set_result", kw);
    e.stop();
    e.stop_logfile();
    pop(r, w, cur);
}

/// A stop request that accepts one kind of context and stops it the standard way.
template <CtxKind K> void stop_standard_kind(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != K) return reject(r, RequestType::InvalidStopRequest, cur, cls(K), w);
    standard_stop(r, kw, w, cur);
}

Element *suite_of(Runner &r) { return r.state.suite(); }

// --- test suite, job run, test script ------------------------------------------------------------

void start_testsuite(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (!cur.is_none()) return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::TestSuite), w);
    // The placeholder suite may be replaced until a suite has started; then never again.
    if (Element *old = suite_of(r); old && old->isstarted()) {
        InvalidRequest req;
        req.cur_ctx = Value();
        req.operation = Value(" start testsuite already exists");
        req.clienthost = w.host;
        req.pid = w.pid;
        return r.policy.handle_invalid_request(RequestType::InvalidOperation, req);
    }
    // Everything is made on the new suite before it replaces the old one, so a failure changes nothing.
    Ref<Element> suite(new TestSuite());
    r.switches.carry_into(*suite);
    suite->set(sym::archivefile, need(kw, "archivefile"));
    suite->start();
    Dict init;
    init.set("name", need(kw, "name"));
    init.set("jobid", need(kw, "name"));
    init.set("submitter", need(kw, "submitter"));
    init.set("user", need(kw, "user"));
    Element *initinfo = elem(suite->get(sym::initinfo));
    if (!initinfo) throw RemoteError("AttributeError", pytext::no_attribute("NoneType", "set_args"));
    initinfo->set_args(init);
    r.state.report->set(sym::testsuite, element_value(suite.get()));
    push(r, w, *suite);
}

void stop_testsuite(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::TestSuite)
        return reject(r, RequestType::InvalidStopRequest, cur, cls(CtxKind::TestSuite), w);
    pop(r, w, cur);
    elem(cur)->stop();
}

void start_jobrun(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::TestSuite)
        return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::JobRun), w);
    Element *jobrun = elem(elem(cur)->get(sym::jobrun));
    if (!jobrun) throw RemoteError("AttributeError", pytext::no_attribute("NoneType", "isstarted"));
    if (jobrun->isstarted()) return;  // a job run starts once, also after its stop
    jobrun->set_parent(elem(cur));
    jobrun->start();
    push(r, w, *jobrun);
}

/// `num_tasks`: an integer or decimal text, refused at the request when it is anything else.
std::optional<int64_t> num_tasks_of(const Dict &kw) {
    const Value *v = kw.find("num_tasks");
    if (!v) return std::nullopt;
    auto refuse = [&] {
        throw ArgumentError(ArgErrorKind::TypeMismatch, {TypeSpec::list({TypeTag::Int, TypeTag::Text}).as_value(),
                                                         Value(type_of(*v)), Value("num_tasks")});
    };
    if (v->is_int() && !v->is_bool()) return v->as_int();
    if (v->is_text()) {
        if (auto n = parse_decimal(v->as_text())) return *n;
    }
    refuse();
    return std::nullopt;
}

void stop_jobrun(Runner &r, Dict &kw) {
    std::optional<int64_t> num_tasks = num_tasks_of(kw);
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::JobRun)
        return reject(r, RequestType::InvalidStopRequest, cur, cls(CtxKind::JobRun), w);
    if (num_tasks && *num_tasks > 0) {
        Element *summary = suite_of(r) ? elem(suite_of(r)->get(sym::summary)) : nullptr;
        if (summary)
            summary->set(sym::weight, Value(double(list_size(*elem(cur), sym::testscripts)) / double(*num_tasks)));
        else r.state.log.warning("The test suite has no summary; its weight is not set.");
    }
    pop(r, w, cur);
    elem(cur)->stop();
}

void start_testscript(Runner &r, Dict &kw) {
    // `taskid` and `logging` default to the empty text (the row checks them as optional texts).
    if (!kw.contains("taskid")) kw.set("taskid", Value(""));
    if (!kw.contains("logging")) kw.set("logging", Value(""));
    refuse_nil(kw, {"logfilepath"});
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::JobRun)
        return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::TestScript), w);
    const Value &logging = need(kw, "logging");
    LoggingMode mode = logging.is_text() && logging.as_text() == "filepertestcase" ? LoggingMode::FilePerTestcase
                                                                                   : LoggingMode::SingleFile;
    Ref<Element> script(new TestScript(Args{need(kw, "logfilepath"), Value(int64_t(mode))}));
    Value taskid = need(kw, "taskid");
    if (taskid.is_none()) taskid = Value("");  // task ids are text
    Element &jobrun = *elem(cur);
    call_op(jobrun, "add_testscript", {element_value(script.get()), taskid});
    push(r, w, *script);
    script->set_parent(&jobrun);
}

void stop_testscript(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::TestScript)
        return reject(r, RequestType::InvalidStopRequest, cur, cls(CtxKind::TestScript), w);
    elem(cur)->stop();
    pop(r, w, cur);
}

// --- test cases and subtests -------------------------------------------------------------------

void start_testcase(Runner &r, Dict &kw) {
    refuse_nil(kw, {"tcid", "logfilepath"});
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::TestScript)
        return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::TestOutcome), w);
    Element &script = *elem(cur);
    const Value tcid = need(kw, "tcid");
    Held<Element> existing = elem(call_op(script, "get_testcase", {tcid}));
    if (!kw.contains("name")) kw.set("name", tcid);
    if (existing) {
        set_args_recording(r, *existing, kw);
        return reject_duplicate(r, cur, CtxKind::TestOutcome, tcid, w);
    }
    Held<Element> tc = elem(call_op(script, "add_testcase", {}, without_result(kw)));
    if (!tc) throw RemoteError("TypeError", "add_testcase made no test case");
    link_and_slice(r, script, sym::testcases, *tc, path_text(need(kw, "logfilepath")), kw.find("result"));
    push(r, w, *tc);
}

void start_subtest(Runner &r, Dict &kw) {
    refuse_nil(kw, {"subtcid", "logfilepath"});
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::TestOutcome)
        return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::SubTestOutcome), w);
    Element &tc = *elem(cur);
    const Value subtcid = need(kw, "subtcid");
    Held<Element> existing = elem(call_op(tc, "get_subtest", {subtcid}));
    if (!kw.contains("name")) kw.set("name", subtcid);
    if (existing) {
        set_args_recording(r, *existing, kw);
        // A repeated subtest only warns, in strict mode too.
        InvalidRequest req;
        req.received = cls(CtxKind::SubTestOutcome);
        req.id = subtcid;
        req.clienthost = w.host;
        req.pid = w.pid;
        r.policy.error_msg(RequestType::DuplicateId, req);
        return;
    }
    Held<Element> st = elem(call_op(tc, "add_subtest", {}, without_result(kw)));
    if (!st) throw RemoteError("TypeError", "add_subtest made no subtest");
    link_and_slice(r, tc, sym::subtests, *st, path_text(need(kw, "logfilepath")), kw.find("result"));
    push(r, w, *st);
}

// --- sections and common sections --------------------------------------------------------------

void start_testsegment(Runner &r, Dict &kw) {
    refuse_nil(kw, {"sectionid", "logfilepath"});
    Who w = who_of(kw);
    Value cur = current(r, w);
    CtxKind k = kind_of(cur);
    if (!is_outcome(k) && k != CtxKind::TestScript)
        return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::TestSegment), w);
    Element &holder = *elem(cur);
    const Value sectionid = need(kw, "sectionid");
    // A test script holds one section per common id in its own field; a test or subtest a list.
    bool in_script = k == CtxKind::TestScript;
    Sym list = in_script ? TestScript::common_section_field(sectionid).value_or(sym::commonSetup) : sym_of("sections");
    Held<Element> existing = elem(call_op(holder, "get_testsegment", {sectionid}));
    if (existing) {
        set_args_recording(r, *existing, kw);
        return reject_duplicate(r, cur, CtxKind::TestSegment, sectionid, w);
    }
    Held<Element> section = elem(call_op(holder, "add_testsegment", {}, without_result(kw)));
    if (!section)  // the holder refused the id
        return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::TestSegment), w);
    link_and_slice(r, holder, list, *section, path_text(need(kw, "logfilepath")), kw.find("result"));
    push(r, w, *section);
}

void stop_testsegment(Runner &r, Dict &kw) { stop_standard_kind<CtxKind::TestSegment>(r, kw); }

/// The common starts: the section id is fixed, only a test script may hold one.
template <const char *Id> void start_common(Runner &r, Dict &kw) {
    kw.set("sectionid", Value(Id));
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::TestScript)
        return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::TestSegment), w);
    pass_on(r, "start_testsegment", kw);
}

/// The common stops: the current context's tag must be the section id.
template <const char *Id> void stop_common(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (cur.is_none() || context_tag(cur) != Id)
        return reject(r, RequestType::InvalidStopRequest, cur, cls(CtxKind::TestSegment), w);
    pass_on(r, "stop_testsegment", kw);
}

// --- common subsections and steps --------------------------------------------------------------

void start_commonsubsegment(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::TestSegment || !is_common_tag(context_tag(cur)))
        return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::CommonSubSegment), w);
    Element &section = *elem(cur);
    const Value name = need(kw, "name");
    Sym list = sym_of("commonsubsegments");
    Held<Element> existing = elem(call_op(section, "get_commonsubsegment", {name}));
    if (existing) {
        set_args_recording(r, *existing, kw);
        return reject_duplicate(r, cur, CtxKind::CommonSubSegment, name, w);
    }
    Held<Element> sub = elem(call_op(section, "add_commonsubsegment", {}, without_result(kw)));
    if (!sub) throw RemoteError("TypeError", "add_commonsubsegment made no common subsection");
    const Value *lp = kw.find("logfilepath");
    link_and_slice(r, section, list, *sub, lp ? path_text(*lp) : section.get_logfilepath(), kw.find("result"));
    push(r, w, *sub);
}

void stop_commonsubsegment(Runner &r, Dict &kw) { stop_standard_kind<CtxKind::CommonSubSegment>(r, kw); }

void start_teststage(Runner &r, Dict &kw) {
    refuse_nil(kw, {"id", "logfilepath"});
    Who w = who_of(kw);
    Value cur = current(r, w);
    CtxKind k = kind_of(cur);
    bool accepted = k == CtxKind::CommonSubSegment || k == CtxKind::TestStage ||
                    (k == CtxKind::TestSegment && !is_common_tag(context_tag(cur)));
    if (!accepted) return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::TestStage), w);
    Element &container = *elem(cur);
    // The nesting cap is the step's own: its add operation refuses a step past it before adding.
    const Value id = need(kw, "id");
    Sym list = sym_of("teststages");
    Held<Element> existing = elem(call_op(container, "get_teststage", {id}));
    if (existing) {
        existing->set_args(kw);
        return reject_duplicate(r, cur, CtxKind::TestStage, id, w);
    }
    Held<Element> step = elem(call_op(container, "add_teststage", {}, kw));
    if (!step) throw RemoteError("TypeError", "add_teststage made no step");
    // A step keeps its result as sent and counts into no summary: its add operation stores it.
    link_and_slice(r, container, list, *step, path_text(need(kw, "logfilepath")), nullptr);
    push(r, w, *step);
}

void stop_teststage(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::TestStage)
        return reject(r, RequestType::InvalidStopRequest, cur, cls(CtxKind::TestStage), w);
    Element &step = *elem(cur);
    // A step keeps its result as sent and counts into no summary.
    if (const Value *res = kw.find("result")) {
        const Value *re = step.find(sym::result);
        if (re && elem(*re)) {
            // A nil result is an empty one, refused for its missing value as at the other stops.
            if (!res->is_dict() && !res->is_none())
                throw RemoteError("TypeError", pytext::not_a_mapping(res->type_name()));
            elem(*re)->set_args(res->is_dict() ? res->as_dict() : Dict());
        }
    }
    step.stop();
    step.stop_logfile();
    step.pack_children();  // what the stop filled in goes back to its packed form
    pop(r, w, cur);
}

// --- handler sections --------------------------------------------------------------------------

using KindTest = bool (*)(CtxKind);
bool in_suite(CtxKind k) { return k == CtxKind::TestSuite; }
bool in_script(CtxKind k) { return k == CtxKind::TestScript; }
bool in_testcase(CtxKind k) { return k == CtxKind::TestOutcome; }
bool in_outcome(CtxKind k) { return is_outcome(k); }

/// Starts a handler section of kind `tag` in the current context; null when the request was refused.
Element *start_infrahandlersection(Runner &r, const Value &tag, const Value &name, const Value &cur, KindTest valid,
                                   const Who &w, const Value &logfilepath) {
    if (!valid(kind_of(cur))) {
        reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::InfraHandlerSection), w);
        return nullptr;
    }
    Element &owner = *elem(cur);
    if (call_op(owner, "get_infrahandler", {tag, name}).truthy()) {
        InvalidRequest req;
        req.tag = tag;
        req.name = name;
        req.clienthost = w.host;
        req.pid = w.pid;
        r.policy.handle_invalid_request(RequestType::DuplicateInfrahandler, req);
        return nullptr;
    }
    Ref<Element> section(new InfraHandlerSection(Args{tag, name}));
    section->set_parent(&owner);
    section->start();
    std::string path = logfilepath.truthy() ? logfilepath.str() : owner.get_logfilepath();
    if (!path.empty()) section->start_logfile(path);
    push(r, w, *section);
    return section.get();
}

/// A handler-section start: `tag` in a context that `Valid` accepts, attached to field `Field`.
struct HandlerKind {
    const char *tag;
    KindTest valid;
    const char *field;
    bool single;  ///< assigned to the field, not appended
    bool needs_log = false;  ///< `logfilepath` is read without a check, so it must be present
};

template <const HandlerKind &H> void start_handler(Runner &r, Dict &kw) {
    // The caller first: an unknown one is told so before any key it left out.
    Who w = who_of(kw);
    Value cur = current(r, w);
    const Value name = need(kw, "name");
    const Value *lp = kw.find("logfilepath");
    if (!lp && H.needs_log) key_error("logfilepath");
    Value logfilepath = lp ? *lp : Value();
    Element *section = start_infrahandlersection(r, Value(H.tag), name, cur, H.valid, w, logfilepath);
    if (!section) return;
    Element &owner = *elem(cur);
    if (H.single) owner.set(sym_of(H.field), element_value(section));
    else append_to(owner, sym_of(H.field), *section);
}

void stop_infrahandlersection(Runner &r, const Value &clienthost, const Value &pid, const Value &tag) {
    Who w{clienthost, pid};
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::InfraHandlerSection)
        return reject(r, RequestType::InvalidStopRequest, cur, cls(CtxKind::InfraHandlerSection), w);
    if (tag.truthy() && context_tag(cur) != tag.str()) {
        // A section that names the requested kind, only for the message.
        Dict kw;
        kw.set("tag", tag);
        Ref<Element> describing(new InfraHandlerSection(Args{{}, std::move(kw)}));
        Received rc = cls(CtxKind::InfraHandlerSection);
        rc.element = element_value(describing.get());
        return reject(r, RequestType::InvalidStopRequest, cur, rc, w);
    }
    Element &section = *elem(cur);
    section.stop();
    section.stop_logfile();
    pop(r, w, cur);
}

template <const char *Tag> void stop_handler(Runner &r, Dict &kw) {
    Value host = need(kw, "clienthost"), pid = need(kw, "pid");
    r.call("_stop_infrahandlersection", {host, pid, Value(Tag)});
}

// --- kiv-handlers and the clean section --------------------------------------------------------

void start_kivhandler(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    CtxKind k = kind_of(cur);
    if (!is_outcome(k) && k != CtxKind::TestSegment)
        return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::KivHandler), w);
    Element &owner = *elem(cur);
    Ref<Element> handler(new KivHandler());
    Dict args;
    args.set("name", need(kw, "name"));
    if (const Value *c = kw.find("condition")) args.set("condition", *c);
    handler->set_args(args);
    handler->set_parent(&owner);
    append_to(owner, sym::kivhandlers, *handler);
    handler->start();
    push(r, w, *handler);
}

void stop_kivhandler(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::KivHandler)
        return reject(r, RequestType::InvalidStopRequest, cur, cls(CtxKind::KivHandler), w);
    elem(cur)->stop();
    pop(r, w, cur);
}

void start_clean(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *suite = suite_of(r);
    // A suite has at most one clean section, refused from any context once it exists.
    if (suite && suite->find(sym::clean) && suite->find(sym::clean)->truthy()) {
        r.state.log.debug("Clean already exists. Only 1 clean is permitted.");
        return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::Clean), w);
    }
    if (kind_of(cur) != CtxKind::TestSuite)
        return reject(r, RequestType::InvalidStartRequest, cur, cls(CtxKind::Clean), w);
    Ref<Element> clean(new Clean());
    clean->start();
    suite_of(r)->set(sym::clean, element_value(clean.get()));
    push(r, w, *clean);
}

void stop_clean(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (kind_of(cur) != CtxKind::Clean) return reject(r, RequestType::InvalidStopRequest, cur, cls(CtxKind::Clean), w);
    elem(cur)->stop();
    pop(r, w, cur);
}

// --- the table -----------------------------------------------------------------------------------

constexpr char kCommonSetup[] = "commonSetup", kCommonVerify[] = "commonVerify", kCommonCleanup[] = "commonCleanup",
               kCommonModify[] = "commonModify";
constexpr char kSetupH[] = "setupHandler", kPrerunH[] = "prerunHandler", kPostrunH[] = "postrunHandler",
               kReportH[] = "reportHandler", kPretestH[] = "pretestHandler", kPosttestH[] = "posttestHandler",
               kPretestcaseH[] = "pretestcaseHandler", kPosttestcaseH[] = "posttestcaseHandler",
               kTestoutcomeH[] = "testoutcomeHandler";

constexpr HandlerKind kSetupHandler{kSetupH, in_suite, "setuphandlers", false},
    kPrerunHandler{kPrerunH, in_suite, "prerunhandlers", false},
    kPostrunHandler{kPostrunH, in_suite, "postrunhandlers", false, true},
    kReportHandler{kReportH, in_suite, "reporthandler", true},
    kPretestHandler{kPretestH, in_script, "pretesthandlers", false},
    kPosttestHandler{kPosttestH, in_script, "posttesthandlers", false},
    kPretestcaseHandler{kPretestcaseH, in_testcase, "pretestcasehandlers", false},
    kPosttestcaseHandler{kPosttestcaseH, in_testcase, "posttestcasehandlers", false, true},
    kTestoutcomeHandler{kTestoutcomeH, in_outcome, "testoutcomehandlers", false};

const ArgSpec kPid = arg("pid", TypeTag::Text).mandatory(), kHost = arg("clienthost", TypeTag::Text).mandatory(),
              kLog = arg("logfilepath", TypeTag::Text).mandatory(), kLogOpt = arg("logfilepath", TypeTag::Text),
              kName = arg("name", TypeTag::Text).mandatory(), kNameOpt = arg("name", TypeTag::Text),
              kDesc = arg("description", TypeTag::Text), kVariance = arg("variance", TypeTag::Text),
              kModule = arg("module", TypeTag::Text), kPath = arg("path", TypeTag::Text);
/// The result that a start or stop records on its element, read by the handler itself after the
/// caller's context is known.
const ArgSpec kResultRead = arg("result", TypeTag::Dict);

}  // namespace

const MethodTable &lifecycle_methods() {
    static const MethodTable table = {
        // suite, job run, test script
        method<&start_testsuite>("start_testsuite")
            .checks({arg("name", TypeTag::Text).mandatory(), arg("submitter", TypeTag::Text).mandatory(),
                     arg("user", TypeTag::Text).mandatory(), arg("archivefile", TypeTag::Text).mandatory()})
            .caller()
            .doc("Starts the run's test suite, replacing the placeholder suite."),
        method<&stop_testsuite>("stop_testsuite").caller().doc("Stops the test suite."),
        method<&start_jobrun>("start_jobrun").caller().doc("Starts the suite's job run, once."),
        method<&stop_jobrun>("stop_jobrun")
            .caller()
            .reads({arg("num_tasks", {TypeTag::Int, TypeTag::Text})})
            .doc("Stops the job run; num_tasks sets the suite summary's weight."),
        method<&start_testscript>("start_testscript")
            .caller()
            .checks({kLog, arg("taskid", TypeTag::Text), arg("logging", TypeTag::Text)})
            .doc("Starts a test script in the job run."),
        method<&stop_testscript>("stop_testscript").caller().doc("Stops the current test script."),
        // test cases and subtests
        method<&start_testcase>("start_testcase")
            .checks({arg("tcid", TypeTag::Text).mandatory(), kLog})
            .caller()
            .checks({kVariance, kNameOpt, arg("xref", TypeTag::Dict), arg("id", TypeTag::Dict), kDesc})
            .reads({kResultRead})
            .doc("Starts a test case in the current test script."),
        method<&stop_standard_kind<CtxKind::TestOutcome>>("stop_testcase")
            .caller()
            .reads({kResultRead})
            .doc("Records the given result and stops the current test case."),
        method<&start_subtest>("start_subtest")
            .checks({arg("subtcid", TypeTag::Text).mandatory()})
            .caller()
            .checks({kLog, kVariance, kNameOpt, arg("xref", TypeTag::Dict), arg("id", TypeTag::Dict), kModule, kDesc,
                     kPath})
            .reads({kResultRead})
            .doc("Starts a subtest in the current test case."),
        method<&stop_standard_kind<CtxKind::SubTestOutcome>>("stop_subtest")
            .caller()
            .reads({kResultRead})
            .doc("Records the given result and stops the current subtest."),
        // sections
        method<&start_testsegment>("start_testsegment")
            .checks({arg("sectionid", TypeTag::Text).mandatory(), kLog})
            .caller()
            .checks({arg("extra", TypeTag::Dict), kDesc})
            .reads({kResultRead})
            .doc("Starts a section in the current test script, test case or subtest."),
        method<&stop_testsegment>("stop_testsegment")
            .caller()
            .checks({arg("result", TypeTag::Dict)})
            .doc("Records the given result and stops the current section."),
        method<&start_common<kCommonSetup>>("start_commonsetup")
            .checks({kLog})
            .caller()
            .checks({kNameOpt, kModule, kDesc, kPath})
            .doc("Starts the common setup section of the current test script."),
        method<&start_common<kCommonVerify>>("start_commonverify")
            .checks({kLog})
            .caller()
            .checks({kNameOpt, kModule, kDesc, kPath})
            .doc("Starts the common verify section of the current test script."),
        method<&start_common<kCommonCleanup>>("start_commoncleanup")
            .checks({kLog})
            .caller()
            .checks({arg("extra", TypeTag::Dict), kDesc})
            .doc("Starts the common cleanup section of the current test script."),
        method<&start_common<kCommonModify>>("start_commonmodify")
            .checks({kLog})
            .caller()
            .checks({kNameOpt, kModule, kDesc, kPath})
            .doc("Starts the common modify section of the current test script."),
        method<&stop_common<kCommonSetup>>("stop_commonsetup")
            .caller()
            .checks({arg("result", TypeTag::Dict)})
            .doc("Stops the current common setup section."),
        method<&stop_common<kCommonVerify>>("stop_commonverify")
            .caller()
            .reads({kResultRead})
            .doc("Stops the current common verify section."),
        method<&stop_common<kCommonCleanup>>("stop_commoncleanup")
            .caller()
            .reads({kResultRead})
            .doc("Stops the current common cleanup section."),
        method<&stop_common<kCommonModify>>("stop_commonmodify")
            .caller()
            .reads({kResultRead})
            .doc("Stops the current common modify section."),
        // common subsections and steps
        method<&start_commonsubsegment>("start_commonsubsegment")
            .caller()
            .checks({kLogOpt, kVariance, kName, arg("xref", TypeTag::Dict), arg("id", TypeTag::Dict), kModule, kDesc,
                     kPath})
            .reads({kResultRead})
            .doc("Starts a common subsection in the current common section."),
        method<&stop_commonsubsegment>("stop_commonsubsegment")
            .caller()
            .checks({arg("result", TypeTag::Dict)})
            .doc("Records the given result and stops the current common subsection."),
        method<&start_teststage>("start_teststage")
            .checks({arg("id", TypeTag::Text).mandatory(), arg("index", TypeTag::Text).mandatory(), kLog, kName,
                     arg("continue_", TypeTag::Bool).mandatory()})
            // The caller's identity is read after the check: a request without it fails on the key.
            .reads({arg("pid", TypeTag::Text).mandatory(), arg("clienthost", TypeTag::Text).mandatory()})
            .doc("Starts a step in the current section, common subsection or step."),
        method<&stop_teststage>("stop_teststage")
            .caller()
            .reads({kResultRead})
            .doc("Stores the given result on the current step and stops it."),
        // handler sections
        method<&start_handler<kSetupHandler>>("start_setuphandler")
            .caller()
            .checks({kLogOpt})
            .reads({kName})
            .doc("Starts a setup handler section of the test suite."),
        method<&start_handler<kPrerunHandler>>("start_prerunhandler")
            .caller()
            .checks({kName, kLogOpt})
            .doc("Starts a pre-run handler section of the test suite."),
        method<&start_handler<kPostrunHandler>>("start_postrunhandler")
            .caller()
            .reads({kName, kLog})
            .doc("Starts a post-run handler section of the test suite."),
        method<&start_handler<kReportHandler>>("start_reporthandler")
            .caller()
            .checks({kName, kLogOpt})
            .doc("Starts the report handler section of the test suite."),
        method<&start_handler<kPretestHandler>>("start_pretesthandler")
            .caller()
            .checks({kName, kLogOpt})
            .doc("Starts a pre-test handler section of the current test script."),
        method<&start_handler<kPosttestHandler>>("start_posttesthandler")
            .caller()
            .checks({kName, kLogOpt})
            .doc("Starts a post-test handler section of the current test script."),
        method<&start_handler<kPretestcaseHandler>>("start_pretestcasehandler")
            .caller()
            .checks({kName, kLogOpt})
            .doc("Starts a pre-test-case handler section of the current test case."),
        method<&start_handler<kPosttestcaseHandler>>("start_posttestcasehandler")
            .reads({kHost, kPid, kName, kLog})
            .doc("Starts a post-test-case handler section of the current test case."),
        method<&start_handler<kTestoutcomeHandler>>("start_testoutcomehandler")
            .caller()
            .checks({kName, kLogOpt})
            .doc("Starts a test-outcome handler section of the current test case or subtest."),
        method<&stop_handler<kSetupH>>("stop_setuphandler")
            .checks({kPid})
            .reads({kHost})
            .doc("Stops the current setup handler section."),
        method<&stop_handler<kPrerunH>>("stop_prerunhandler")
            .caller(true)
            .doc("Stops the current pre-run handler section."),
        method<&stop_handler<kPostrunH>>("stop_postrunhandler")
            .caller(true)
            .doc("Stops the current post-run handler section."),
        method<&stop_handler<kReportH>>("stop_reporthandler")
            .caller(true)
            .doc("Stops the current report handler section."),
        method<&stop_handler<kPretestH>>("stop_pretesthandler")
            .caller(true)
            .doc("Stops the current pre-test handler section."),
        method<&stop_handler<kPosttestH>>("stop_posttesthandler")
            .caller()
            .doc("Stops the current post-test handler section."),
        method<&stop_handler<kPretestcaseH>>("stop_pretestcasehandler")
            .caller()
            .doc("Stops the current pre-test-case handler section."),
        method<&stop_handler<kPosttestcaseH>>("stop_posttestcasehandler")
            .checks({kPid})
            .reads({kHost})
            .doc("Stops the current post-test-case handler section."),
        method<&stop_handler<kTestoutcomeH>>("stop_testoutcomehandler")
            .checks({kPid})
            .reads({kHost})
            .doc("Stops the current test-outcome handler section."),
        method<&stop_infrahandlersection, Shape::Own>("_stop_infrahandlersection",
                                                      {"clienthost", "pid", Param{"tag", Value("")}})
            .doc("Stops the current handler section; a tag, when given, must be its kind."),
        // kiv-handlers
        method<&start_kivhandler>("start_kivhandler")
            .caller()
            .checks({kName, arg("condition", TypeTag::Text)})
            .doc("Starts a handler element in the current test case, subtest or section."),
        method<&stop_kivhandler>("stop_kivhandler").caller().doc("Stops the current handler element."),
        // the clean section
        method<&start_clean>("start_clean")
            .untraced()
            .caller()
            .checks({kLogOpt})
            .doc("Starts the suite's clean section; a suite has one at most."),
        method<&stop_clean>("stop_clean").untraced().caller().checks({kLogOpt}).doc("Stops the clean section."),
    };
    return table;
}

}  // namespace kiv::server
