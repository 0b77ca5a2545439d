// The invalid-request policy (strict or lenient handling of a request that does not fit the caller's
// context, with the lenient repair of misplaced stops) and the forced closing of contexts that
// clients left open. Both close a context through the server's own stop request for its kind.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/context.h"
#include "server/state.h"

namespace kiv::server {

class Dispatcher;

/// The seven kinds of rejected request.
enum class RequestType : uint8_t {
    InvalidStopRequest,
    InvalidStartRequest,
    DuplicateId,
    NoInitinfo,
    NoRunInfo,
    DuplicateInfrahandler,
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
    std::string shown;  ///< when set, printed in place of the kind's class (a caller's own class)
    std::string text() const;  ///< the `%s` text: the class's text, or the element's
    int depth() const;  ///< depth in the hierarchy, -1 when it has none
};

/// Values a rejected request passes to the policy (each read only when its kind needs it).
struct InvalidRequest {
    std::optional<Value> cur_ctx;
    std::optional<Received> received;
    std::optional<Value> id, tag, name, operation;
    std::optional<Value> clienthost, pid;
};

class Policy {
public:
    /// Closes contexts through the stop requests that `calls` dispatches.
    Policy(ServerState &state, Dispatcher &calls) : state_(state), calls_(calls) {}

    /// The message of a rejected request, logged as a warning when `log_error`.
    std::string error_msg(RequestType type, const InvalidRequest &r, bool log_error = true);
    /// Strict: closes the caller for a misplaced start or stop, then raises InvalidOperationError.
    /// Lenient: repairs a misplaced stop; every other kind only warns.
    void handle_invalid_request(RequestType type, const InvalidRequest &r);
    /// The lenient repair of a stop request that names a context other than the current one.
    void handle_unexpected_stop(const Value &host, const Value &pid, const Received &received,
                                std::optional<Value> cur_ctx = std::nullopt);
    /// Whether `a` is of a shallower kind than `b` (no context is shallower than every kind).
    static bool is_ancestor(const Received *a, const Received *b);
    /// Whether `a` is of a deeper kind than `b`.
    static bool is_descendant(const Received *a, const Received *b);
    /// Handlers, handler sections and clean sections: contexts that are never parents.
    static bool is_leaf_ctx(const Value &ctx);
    /// Strict unless `mode` is "lenient" in any case; a nil mode fails as lower-casing nil does.
    void set_mode(const Value &mode);

    /// Stops one context by its kind's stop request, in the name of (host, pid).
    void stop_ctx(const Value &ctx, const Value &host, const Value &pid);
    /// Stops every open context of a client and its descendants, and terminates them.
    void stop_client(const Value &host, const Value &pid);
    /// Brings every descendant client down to its parent's current context, recording errored.
    void stop_open_contexts();
    /// Closes the contexts that a client node about to be replaced by a re-registration still
    /// holds on its own stack, as `stop_open_contexts` closes a child's. The node must still be
    /// in the tree.
    void close_replaced(ClientNode &old);

private:
    /// Stops the contexts on `child`'s own stack, top down, until its current context is `cur`,
    /// recording errored where the kind keeps a result; a failure is logged and closing goes on.
    /// Returns the child's current context afterwards.
    Value close_down_to(ClientNode &child, const Value &cur);

    ServerState &state_;
    Dispatcher &calls_;
};

}  // namespace kiv::server
