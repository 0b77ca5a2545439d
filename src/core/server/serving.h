// Serving: the HTTP loop that answers XML-RPC requests on /RPC2 through the dispatcher, one at a
// time, with the orphan check on a timer and after each request.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "rpc/xmlrpc.h"
#include "server/dispatch.h"
#include "server/state.h"

namespace kiv::server {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    rpc::Limits limits;
    size_t max_headers = 64u << 10;
    int timeout_s = 60;
    /// Parent pid watched by the orphan check; 0: no check.
    long watch_ppid = 0;
    double orphan_interval_s = 10.0;
    /// Asked between requests (and on every idle tick) whether the process was interrupted; what
    /// it throws ends `serve` once the replies already answered are written, and leaves `serve`.
    std::function<void()> check_interrupt;
    /// The host's lock, held by the caller of `serve`: released while the loop waits (http::Options).
    HostLock *host_lock = nullptr;
};

class Serving {
public:
    Serving(ServerState &state, Dispatcher &dispatcher) : state_(state), dispatcher_(dispatcher) {}

    /// Binds, publishes the port through `on_bound`, and serves until stopped or orphaned.
    /// Throws http::BindError when the address cannot be bound.
    void serve(const ServeOptions &opts, const std::function<void(int port)> &on_bound);
    /// Ends `serve` after the current request.
    void stop();

private:
    /// Ends the process when the watched parent is gone (at most once per interval unless forced).
    void orphan_check(bool force = false);
    ServerState &state_;
    Dispatcher &dispatcher_;
    http::Server *server_ = nullptr;
    ServeOptions options_;
    std::string_view request_body_;  ///< the body of the request whose reply is being written
    double last_orphan_check_ = 0;
};

}  // namespace kiv::server
