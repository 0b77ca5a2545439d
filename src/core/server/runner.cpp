#include "server/runner.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "args/argschecker.h"
#include "element/toplevel.h"
#include "errors/errors.h"
#include "log/trace.h"
#include "server/suite_port.h"

namespace kiv::server {

namespace {

constexpr std::string_view kTypeNames[] = {
    "invalid_stop_request", "invalid_start_request", "duplicate_id", "no_initinfo",
    "no_runinfo", "duplicate_infrahandler", "invalid_operation",
};

// Same order as kTypeNames.
constexpr std::string_view kTemplates[] = {
    "INVALID_STOP_REQUEST. Received stop request for %s in a %s context.",
    "INVALID_START_REQUEST. Cannot start %s context inside %s.",
    "DUPLICATE_ID. A %s with ID %s already exists in %s. Attributes of the existing one will be updated.",
    "NO_INITINFO. The current context %s does not have initinfo section.",
    "NO_RUNINFO. The current context %s does not have runinfo section.",
    "DUPLICATE_INFRAHANDLER. A(n) %s InfraHandlerSection named '%s' already exists in %s. ",
    "INVALID_OPERATION. Cannot '%s' in %s.",
};
static_assert(std::size(kTemplates) == std::size(kTypeNames) && std::size(kTypeNames) == kRequestTypes);

/// Fills the `%s` places of a template in order (the templates hold no other `%`).
std::string fill(std::string_view tpl, std::initializer_list<std::string> values) {
    std::string out;
    auto v = values.begin();
    for (size_t i = 0; i < tpl.size(); ++i) {
        if (tpl[i] == '%' && i + 1 < tpl.size() && tpl[i + 1] == 's' && v != values.end()) {
            out += *v++;
            ++i;
        } else {
            out += tpl[i];
        }
    }
    return out;
}

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void key_error(std::string_view key) { throw RemoteError("KeyError", "'" + std::string(key) + "'"); }

Received received_of(const Value &ctx) {
    Received r;
    bool exact = true;
    r.kind = context_kind(ctx, &exact);
    if (!ctx.is_none()) r.element = ctx;
    return r;
}

Value forced_result() {
    Value d = Value::dict();
    d.as_dict().set("mode", "auto");
    d.as_dict().set("value", "errored");
    return d;
}

Value identity_dict(const Value &host, const Value &pid) {
    Value d = Value::dict();
    d.as_dict().set("clienthost", host);
    d.as_dict().set("pid", pid);
    return d;
}

// Stop request of each kind, by instance; steps get theirs too, so no step is left running.
const char *stop_request_of(CtxKind k) {
    switch (k) {
    case CtxKind::TestSuite: return "stop_testsuite";
    case CtxKind::JobRun: return "stop_jobrun";
    case CtxKind::TestScript: return "stop_testscript";
    case CtxKind::TestOutcome: return "stop_testcase";
    case CtxKind::SubTestOutcome: return "stop_subtest";
    case CtxKind::TestSegment: return "stop_testsegment";
    case CtxKind::CommonSubSegment: return "stop_commonsubsegment";
    case CtxKind::KivHandler: return "stop_kivhandler";
    case CtxKind::InfraHandlerSection: return "_stop_infrahandlersection";
    case CtxKind::Clean: return "stop_clean";
    case CtxKind::TestStage: return "stop_teststage";
    default: return nullptr;
    }
}

// Stop request by tag for closing open contexts; sections of every tag are covered.
const char *stop_request_of_tag(std::string_view tag) {
    static constexpr std::pair<std::string_view, const char *> kTable[] = {
        {"testsuite", "stop_testsuite"}, {"jobrun", "stop_jobrun"}, {"testscript", "stop_testscript"},
        {"commonSetup", "stop_commonsetup"}, {"commonCleanup", "stop_commoncleanup"},
        {"commonVerify", "stop_commonverify"}, {"commonModify", "stop_commonmodify"},
        {"subSection", "stop_commonsubsegment"}, {"testcase", "stop_testcase"}, {"subtest", "stop_subtest"},
        {"section", "stop_testsegment"}, {"setup", "stop_testsegment"}, {"cleanup", "stop_testsegment"},
        {"step", "stop_teststage"}, {"setupHandler", "stop_setuphandler"}, {"prerunHandler", "stop_prerunhandler"},
        {"postrunHandler", "stop_postrunhandler"}, {"reportHandler", "stop_reporthandler"},
        {"pretestHandler", "stop_pretesthandler"}, {"posttestHandler", "stop_posttesthandler"},
        {"pretestcaseHandler", "stop_pretestcasehandler"}, {"posttestcaseHandler", "stop_posttestcasehandler"},
        {"testoutcomeHandler", "stop_testoutcomehandler"}, {"kivhandler", "stop_kivhandler"}, {"clean", "stop_clean"},
    };
    for (auto &[t, m] : kTable)
        if (t == tag) return m;
    return nullptr;
}

bool is_common_tag(std::string_view tag) {
    return tag == "commonSetup" || tag == "commonCleanup" || tag == "commonVerify" || tag == "commonModify";
}

}  // namespace

std::optional<RequestType> request_type_of(std::string_view name) {
    for (size_t i = 0; i < std::size(kTypeNames); ++i)
        if (kTypeNames[i] == name) return RequestType(i);
    return std::nullopt;
}

std::string_view request_type_name(RequestType type) { return kTypeNames[size_t(type)]; }
std::string_view error_template(RequestType type) { return kTemplates[size_t(type)]; }

std::string Received::text() const {
    if (element) return element->str();
    if (!shown.empty()) return shown;
    return kind_class_text(kind);
}

int Received::depth() const {
    if (kind == CtxKind::None && !element) return 0;
    if (element) {
        bool exact = true;
        CtxKind k = context_kind(*element, &exact);
        return exact ? kind_depth(k) : -1;
    }
    return kind_depth(kind);
}

Runner::Runner(bool verbose_)
    : clients(verbose_), kivreport(new KivReport()), verbose(verbose_),
      root_suite(std::make_unique<RootSuitePort>(kivreport.get())) {
    suite = root_suite.get();
}

Runner::~Runner() = default;

// ---------------------------------------------------------------------------------------------
// Client tree fronts

void Runner::register_client(const Value &host, const Value &pid, const Value &parenthost, const Value &parentpid) {
    clients.add_client(host, pid, parenthost, parentpid);
}
Value Runner::get_current_context(const Value &host, const Value &pid) const { return clients.get_client_ctx(host, pid); }
void Runner::push_context(Value ctx, const Value &host, const Value &pid) { clients.push_client_ctx(host, pid, std::move(ctx)); }
Value Runner::pop_context(const Value &host, const Value &pid) { return clients.pop_client_ctx(host, pid); }

// ---------------------------------------------------------------------------------------------
// Invalid-request policy

std::string Runner::error_msg(RequestType type, const InvalidRequest &r, bool log_error) {
    auto need = [](const auto &opt, const char *key) -> const auto & {
        if (!opt) key_error(key);
        return *opt;
    };
    Value host = r.clienthost.value_or(Value()), pid = r.pid.value_or(Value());
    auto current = [&] { return get_current_context(host, pid).str(); };
    std::string_view tpl = error_template(type);
    std::string msg;
    switch (type) {
    case RequestType::InvalidStopRequest:
    case RequestType::InvalidStartRequest:
        msg = fill(tpl, {need(r.received, "received_ctx").text(), need(r.cur_ctx, "cur_ctx").str()});
        break;
    case RequestType::DuplicateId: {
        const Received &rc = need(r.received, "received_ctx");
        std::string kind = rc.element         ? rc.element->str()
                           : !rc.shown.empty() ? rc.shown
                                               : std::string(kind_class_name(rc.kind));
        std::string id = need(r.id, "id").str();
        msg = fill(tpl, {kind, id, current()});
        break;
    }
    case RequestType::NoInitinfo:
    case RequestType::NoRunInfo:
        msg = fill(tpl, {current()});
        break;
    case RequestType::DuplicateInfrahandler: {
        std::string tag = need(r.tag, "tag").str(), name = need(r.name, "name").str();
        msg = fill(tpl, {tag, name, current()});
        break;
    }
    case RequestType::InvalidOperation:
        msg = fill(tpl, {need(r.operation, "operation").str(), need(r.cur_ctx, "cur_ctx").str()});
        break;
    }
    if (log_error) log.warning(msg);
    return msg;
}

void Runner::handle_invalid_request(RequestType type, const InvalidRequest &r) {
    std::string msg = error_msg(type, r);
    bool start_or_stop = type == RequestType::InvalidStartRequest || type == RequestType::InvalidStopRequest;
    if (strictness == Mode::Strict) {
        if (!r.clienthost) key_error("clienthost");
        if (!r.pid) key_error("pid");
        if (start_or_stop) stop_client(*r.clienthost, *r.pid);
        throw ServerError(FaultCode::InvalidOperationError,
                          faultmsg::invalid_operation(r.clienthost->str(), r.pid->str(), msg));
    }
    if (type == RequestType::InvalidStopRequest) {
        if (!r.clienthost) key_error("clienthost");
        if (!r.pid) key_error("pid");
        handle_unexpected_stop(*r.clienthost, *r.pid, *r.received);
    }
}

bool Runner::is_ancestor(const Received *a, const Received *b) {
    if (!a || a->depth() == 0) return true;
    if (!b || b->depth() == 0) return false;
    int da = a->depth(), db = b->depth();
    return da > 0 && db > 0 && da < db;
}

bool Runner::is_descendant(const Received *a, const Received *b) {
    if (!a || a->depth() == 0) return false;
    if (!b || b->depth() == 0) return true;
    int da = a->depth(), db = b->depth();
    return da > 0 && db > 0 && da > db;
}

bool Runner::is_leaf_ctx(const Value &ctx) { return is_leaf_kind(context_kind(ctx)); }

void Runner::handle_unexpected_stop(const Value &host, const Value &pid, const Received &received,
                                    std::optional<Value> cur_opt) {
    Value cur = cur_opt ? *cur_opt : get_current_context(host, pid);
    Received rc = received_of(cur);
    if (is_ancestor(&received, &rc)) {
        bool stuck = false;
        while (is_ancestor(&received, &rc) || is_leaf_ctx(cur)) {
            stop_ctx(cur, host, pid);
            Value next = get_current_context(host, pid);
            // A stop that left the current context as it was (one inherited from an ancestor's
            // stack) would repeat for ever: the context has had its stop, the repair ends here.
            if (same_context(next, cur)) {
                stuck = true;
                break;
            }
            cur = next;
            rc = received_of(cur);
        }
        if (!stuck) stop_ctx(cur, host, pid);
    } else if (is_descendant(&received, &rc)) {
        InvalidRequest again;
        again.received = received;
        again.cur_ctx = cur;
        again.clienthost = host;
        again.pid = pid;
        error_msg(RequestType::InvalidStopRequest, again);
    } else {
        log.warning("Could not determine the relationship between " + received.text() + " and " + cur.str());
    }
}

void Runner::set_mode(Dict &kwargs) {
    static const ArgDefs defs = {{"mode", true, TypeSpec::of(TypeTag::Text)}};
    validate(defs, kwargs);
    const Value &m = *kwargs.find("mode");
    if (m.is_none()) throw RemoteError("AttributeError", "'NoneType' object has no attribute 'lower'");
    std::string lower = m.as_text();
    for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    strictness = lower == "lenient" ? Mode::Lenient : Mode::Strict;
}

// ---------------------------------------------------------------------------------------------
// Forced closing

void Runner::stop_ctx(const Value &ctx, const Value &host, const Value &pid) {
    const char *req = stop_request_of(context_kind(ctx));
    if (!req) return;
    if (std::string_view(req) == "_stop_infrahandlersection") call(req, {host, pid});
    else call(req, {identity_dict(host, pid)});
}

void Runner::stop_client(const Value &host, const Value &pid) {
    TerminateSequence seq = clients.terminate_client(host, pid);
    while (auto pair = seq.next()) {
        auto &[node, ctx] = *pair;
        try {
            stop_ctx(ctx, node->host, node->pid);
        } catch (const std::exception &e) {
            // One context that will not stop must not keep the others open; the sequence drops it.
            log.error("Could not stop " + ctx.str() + " of " + node->repr() + ": " + e.what());
        }
    }
}

void Runner::stop_open_contexts() {
    if (!clients.root) throw RemoteError("AttributeError", "'NoneType' object has no attribute 'cur_ctx'");
    struct Level {
        ClientNode *node;
        Value cur;
        size_t next = 0;
    };
    std::vector<Level> todo{{clients.root.get(), clients.root->cur_ctx()}};
    while (!todo.empty()) {
        Level &lv = todo.back();
        if (lv.next == lv.node->children.size()) {
            todo.pop_back();
            continue;
        }
        Ref<ClientNode> child = lv.node->children[lv.next++];
        Value cur = lv.cur;
        Value values = identity_dict(child->host, child->pid);
        values.as_dict().set("result", forced_result());
        Value child_ctx = child->cur_ctx();
        while (!same_context(child_ctx, cur)) {
            std::string tag = context_tag(child_ctx);
            try {
                if (is_common_tag(tag)) {
                    Value v = values;
                    call("set_result", {v});
                    values.as_dict().erase("result");
                    Value copy = Value::dict();
                    copy.as_dict() = values.as_dict();
                    call(stop_request_of_tag(tag), {copy});
                    values.as_dict().set("result", forced_result());
                } else {
                    const char *req = stop_request_of_tag(tag);
                    if (!req) key_error(tag);
                    Value copy = Value::dict();
                    copy.as_dict() = values.as_dict();
                    call(req, {copy});
                }
            } catch (const std::exception &e) {
                log.error("Could not close " + child_ctx.str() + " of " + child->repr() + ": " + e.what());
                values.as_dict().set("result", forced_result());
            }
            Value next = child->cur_ctx();
            if (same_context(next, child_ctx)) {
                // The stop did not take it off the stack: take it off, so closing goes on.
                if (!child->ctx_stack.empty() && same_context(child->ctx_stack.back(), child_ctx))
                    child->ctx_stack.pop_back();
                else
                    break;
                next = child->cur_ctx();
            }
            child_ctx = next;
        }
        if (same_context(child_ctx, cur) && !child->children.empty()) todo.push_back({child.get(), child_ctx});
    }
}

// ---------------------------------------------------------------------------------------------
// Switches and limits

void Runner::set_switch(std::string_view field, bool value) {
    bool found = false;
    for (auto &f : settings.flags)
        if (f.first == field) {
            f.second = value;
            found = true;
        }
    if (!found) settings.flags.emplace_back(std::string(field), value);
    if (suite) suite->set_flag(field, value);
}

void Runner::set_max(Dict &kwargs) {
    static const ArgDefs defs = {{"errors", false, TypeSpec::of(TypeTag::Int)},
                                 {"jobs", false, TypeSpec::of(TypeTag::Int)}};
    validate(defs, kwargs);
    if (const Value *e = kwargs.find("errors")) {
        settings.max_errors = *e;
        if (suite) suite->set_max("errors", *e);
    }
    if (const Value *j = kwargs.find("jobs")) {
        settings.max_jobs = *j;
        if (suite) suite->set_max("jobs", *j);
    }
}

void Runner::carry_settings_into_suite() {
    if (!suite) return;
    for (auto &[field, value] : settings.flags) suite->set_flag(field, value);
    if (settings.max_errors) suite->set_max("errors", *settings.max_errors);
    if (settings.max_jobs) suite->set_max("jobs", *settings.max_jobs);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

namespace {
// Whether an argument holds a secret anywhere; most hold none and are written as they are.
bool holds_secret(const Value &v, int depth = 0) {
    if (depth > 32) return false;
    if (v.is_dict()) {
        for (auto &[k, item] : v.as_dict().items)
            if (log::is_secret_key(k) || holds_secret(item, depth + 1)) return true;
        return false;
    }
    if (v.is_list()) {
        for (auto &item : v.as_list().items)
            if (holds_secret(item, depth + 1)) return true;
    }
    return false;
}
}  // namespace

std::string trace_arguments(const std::string &self_repr, const Params &params) {
    std::string out = "Arguments are: (" + self_repr;
    for (auto &p : params) {
        out += ", ";
        if (holds_secret(p)) out += log::redacted_repr(p);
        else p.append_repr(out);
    }
    out += params.empty() ? ",), {}" : "), {}";
    return out;
}

Value Runner::invoke(const RemoteMethod &m, Params &params) {
    if (m.traced == Traced::No) return m.fn(*this, params);
    // The same logger and banners as the Python decorator's trace, so both doors read alike.
    static const log::Logger trace(log::kTraceLogger);
    bool on = trace.enabled(log::Level::Debug);
    if (on) {
        trace.debug(log::banner(log::kInLog, m.name));
        trace.debug(trace_arguments(self_repr, params));
    }
    try {
        Value v = m.fn(*this, params);
        if (on) {
            trace.debug("Returning " + v.str());
            trace.debug(log::banner(log::kOutLog, m.name));
        }
        return v;
    } catch (const std::exception &e) {
        if (on) {
            trace.debug(std::string("Exception ") + e.what());
            trace.debug(log::banner(log::kOutLog, m.name));
        }
        throw;
    }
}

Value Runner::call(std::string_view name, Params params) {
    const RemoteMethod *m = Registry::instance().find(name);
    if (!m) throw RemoteError("AttributeError", "'KivRunner' object has no attribute '" + std::string(name) + "'");
    return invoke(*m, params);
}

std::string Runner::dispatch(std::string_view body, const rpc::Limits &limits) {
    std::string out;
    out.reserve(512);
    auto fault = [&](int code, const std::string &text) {
        out.clear();
        rpc::encode_fault(out, code, text);
        return out;
    };
    rpc::Call c;
    try {
        c = rpc::parse_call(body, limits);
    } catch (const rpc::ParseError &e) {
        log.warning(std::string("Refused a malformed request: ") + e.what());
        return fault(1, std::string("<class 'xml.parsers.expat.ExpatError'>:") + e.what());
    }
    try {
        if (c.method == "system.listMethods") {
            if (!c.params.empty()) raise_arity("system.listMethods", {}, c.params.size());
            std::vector<std::string> names{"system.listMethods", "system.methodHelp", "system.methodSignature"};
            for (auto &m : Registry::instance().all())
                if (!is_refused_name(m.name)) names.push_back(m.name);
            std::sort(names.begin(), names.end());
            std::vector<Value> items(names.begin(), names.end());
            rpc::encode_response(out, Value::list(std::move(items)));
            return out;
        }
        if (c.method == "system.methodHelp" || c.method == "system.methodSignature") {
            if (c.params.size() != 1) raise_arity(c.method, {"method_name"}, c.params.size());
            if (c.method == "system.methodSignature") {
                rpc::encode_response(out, Value("signatures not supported"));
                return out;
            }
            const RemoteMethod *m = c.params[0].is_text() ? Registry::instance().find(c.params[0].as_text()) : nullptr;
            rpc::encode_response(out, Value(m && !is_refused_name(m->name) ? m->help : std::string()));
            return out;
        }
        const RemoteMethod *m = is_refused_name(c.method) ? nullptr : Registry::instance().find(c.method);
        if (!m) {
            log.warning("Refused a call of method \"" + c.method + "\"");
            return fault(1, "<class 'Exception'>:method \"" + c.method + "\" is not supported");
        }
        Value result = invoke(*m, c.params);
        rpc::encode_response(out, result);
        return out;
    } catch (const ServerError &e) {
        log.info("Request " + c.method + " answered with fault " + std::to_string(e.code()) + ": " + e.message());
        return fault(e.code(), e.message());
    } catch (const ArgumentError &e) {
        std::string text = "<class 'tavrin.kivreport.exceptions.argument_errors." +
                           std::string(arg_error_name(e.kind())) + "'>:" + e.text();
        log.info("Request " + c.method + " answered with fault 1: " + text);
        return fault(1, text);
    } catch (const RemoteError &e) {
        std::string text = "<class '" + e.type_path() + "'>:" + e.what();
        log.info("Request " + c.method + " answered with fault 1: " + text);
        return fault(1, text);
    } catch (const std::exception &e) {
        std::string text = std::string("<class 'Exception'>:") + e.what();
        log.error("Request " + c.method + " failed: " + text);
        return fault(1, text);
    }
}

// ---------------------------------------------------------------------------------------------
// Serving

void Runner::orphan_check(bool force) {
    if (serving_.watch_ppid <= 0) return;
    double t = now_s();
    if (!force && t - last_orphan_check_ <= serving_.orphan_interval_s) return;
    last_orphan_check_ = t;
    if (long(getppid()) != serving_.watch_ppid) {
        log.debug("exiting orphan KivReport server process " + std::to_string(long(getpid())));
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

void Runner::serve(const ServeOptions &opts, const std::function<void(int)> &on_bound) {
    serving_ = opts;
    last_orphan_check_ = now_s();
    http::Options h;
    h.host = opts.host;
    h.port = opts.port;
    h.max_body = opts.limits.max_body;
    h.max_headers = opts.max_headers;
    h.timeout_s = opts.timeout_s;
    rpc::Limits limits = opts.limits;
    http::Server server(
        h,
        [this, limits](std::string_view method, std::string_view path, std::string_view body) {
            if (method != "POST") return http::Reply{501, "Unsupported method", "text/plain"};
            if (path != "/RPC2") return http::Reply{404, "Not Found", "text/plain"};
            return http::Reply{200, dispatch(body, limits), "text/xml"};
        },
        // After the requests of a round and before their replies: their trace is on disk first.
        [this] {
            orphan_check();
            log::flush_pending();
        });
    int port = server.bind();
    server_ = &server;
    if (on_bound) on_bound(port);
    log::defer_flushes(true);
    try {
        server.run();
    } catch (...) {
        server_ = nullptr;
        log::defer_flushes(false);
        throw;
    }
    server_ = nullptr;
    log::defer_flushes(false);
}

void Runner::stop_serving() {
    if (server_) server_->stop();
}

}  // namespace kiv::server
