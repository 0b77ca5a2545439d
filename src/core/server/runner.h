// The report server's state and its core requests: the client tree, the invalid-request policy,
// forced closing, the run-wide switches and limits, dispatch of one XML-RPC request, and the serve
// loop with its orphan check. Runs in one thread; one request at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "log/log.h"
#include "rpc/xmlrpc.h"
#include "server/clients.h"
#include "server/registry.h"

namespace kiv::server {

enum class Mode : int { Lenient = 0, Strict = 1 };

/// The seven kinds of rejected request.
enum class RequestType : uint8_t {
    InvalidStopRequest, InvalidStartRequest, DuplicateId, NoInitinfo, NoRunInfo, DuplicateInfrahandler,
    InvalidOperation,
};
std::optional<RequestType> request_type_of(std::string_view name);
/// Name of a kind as requests and the template table spell it (`invalid_stop_request`, ...).
std::string_view request_type_name(RequestType type);
/// The message template of a kind; each `%s` takes the text form of one value, in order.
std::string_view error_template(RequestType type);
/// Number of kinds (the templates run from RequestType 0 up to this).
constexpr size_t kRequestTypes = 7;

/// What a kind of context is given as: a class (kind) or an element.
struct Received {
    CtxKind kind = CtxKind::None;
    std::optional<Value> element;  ///< set when an element stands for the kind
    std::string shown;             ///< when set, printed in place of the kind's class (a caller's own class)
    std::string text() const;      ///< the `%s` text: the class's text, or the element's
    int depth() const;             ///< depth in the hierarchy, -1 when it has none
};

/// Values a rejected request passes to the policy (each read only when its kind needs it).
struct InvalidRequest {
    std::optional<Value> cur_ctx;
    std::optional<Received> received;
    std::optional<Value> id, tag, name, operation;
    std::optional<Value> clienthost, pid;
};

/// Where the switches and limits land: the run's test-suite parameter records. Implemented by the
/// element model (the suite's init-info); null until then, when settings are only remembered.
class SuitePort {
public:
    virtual ~SuitePort() = default;
    /// Sets `field` ("rerun", "report.sort", "report.errwatch.alignment", ...) below `initinfo.params`.
    virtual void set_flag(std::string_view field, bool value) = 0;
    /// Sets `initinfo.params.max.errors` or `.jobs`.
    virtual void set_max(std::string_view field, const Value &value) = 0;
};

/// Switches and limits requested so far, in request order: carried into a suite started later.
struct RunSettings {
    std::vector<std::pair<std::string, bool>> flags;
    std::optional<Value> max_errors, max_jobs;
};

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    rpc::Limits limits;
    size_t max_headers = 64u << 10;
    int timeout_s = 60;
    /// Parent pid watched by the orphan check; 0: no check.
    long watch_ppid = 0;
    double orphan_interval_s = 10.0;
};

class Runner {
public:
    explicit Runner(bool verbose = false);
    ~Runner();

    ClientsTree clients;
    /// The report root of the run, made with the runner and living as long as it.
    Ref<Element> kivreport;
    Mode strictness = Mode::Strict;
    bool verbose = false;
    /// Where switches and limits go: by default the suite that `kivreport` holds.
    SuitePort *suite = nullptr;
    RunSettings settings;
    std::unique_ptr<SuitePort> root_suite;
    /// The object's text form in call traces.
    std::string self_repr = "<tavrin.kivreport.kivrunner.KivRunner object>";
    /// Verbose and diagnostic printing (standard output by default).
    std::function<void(std::string_view)> out;

    // Client tree fronts.
    void register_client(const Value &host, const Value &pid, const Value &parenthost, const Value &parentpid);
    Value get_current_context(const Value &host, const Value &pid) const;
    void push_context(Value ctx, const Value &host, const Value &pid);
    Value pop_context(const Value &host, const Value &pid);

    // Invalid-request policy.
    std::string error_msg(RequestType type, const InvalidRequest &r, bool log_error = true);
    void handle_invalid_request(RequestType type, const InvalidRequest &r);
    void handle_unexpected_stop(const Value &host, const Value &pid, const Received &received,
                                std::optional<Value> cur_ctx = std::nullopt);
    static bool is_ancestor(const Received *a, const Received *b);
    static bool is_descendant(const Received *a, const Received *b);
    static bool is_leaf_ctx(const Value &ctx);
    void set_mode(Dict &kwargs);

    // Forced closing.
    void stop_ctx(const Value &ctx, const Value &host, const Value &pid);
    void stop_client(const Value &host, const Value &pid);
    void stop_open_contexts();

    // Switches and limits.
    void set_switch(std::string_view field, bool value);
    void set_max(Dict &kwargs);
    /// Writes every remembered switch and limit into the suite now behind `suite` (after a start).
    void carry_settings_into_suite();

    /// Calls a registered method by name, in-process (no refusal of internal names).
    Value call(std::string_view name, Params params);
    /// Handles one XML-RPC request body; returns the response document (a result or a fault).
    std::string dispatch(std::string_view body, const rpc::Limits &limits = {});
    /// Binds, publishes the port through `on_bound`, and serves until stopped or orphaned.
    /// Throws http::BindError when the address cannot be bound.
    void serve(const ServeOptions &opts, const std::function<void(int port)> &on_bound);
    /// Ends `serve` after the current request.
    void stop_serving();

    log::Logger log{"tavrin.kivreport.kivrunner"};

private:
    Value invoke(const RemoteMethod &m, Params &params);
    void orphan_check(bool force = false);
    http::Server *server_ = nullptr;
    ServeOptions serving_;
    double last_orphan_check_ = 0;
};

/// The text of an argument list as the call trace writes it, with secret values hidden.
std::string trace_arguments(const std::string &self_repr, const Params &params);

}  // namespace kiv::server
