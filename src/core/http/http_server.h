// A single-threaded HTTP/1.1 server on libevent's loop with persistent events: one request handled
// at a time, pipelined requests answered in order, keep-alive, TCP_NODELAY, read and write timeouts,
// size caps, and a bounded number of connections on every descriptor budget. The replies of the
// requests answered in one round of the loop are written together at its end, after the hook. The
// host's lock, when given, is let go of while the loop waits and held while it handles what came.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/waits.h"
#include "http/request_stream.h"

namespace kiv::http {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  ///< 0: the system chooses
    size_t max_body = 32u << 20;  ///< larger bodies (after decoding) are answered 413
    size_t max_headers = 64u << 10;  ///< a larger head (every byte before the body) is answered 413
    double timeout_s = 60;  ///< a connection that sends nothing (or takes no reply) this long is closed
    double tick_s = 0.5;  ///< period of the idle hook
    /// Most connections open at once; more are answered 503 and closed. 0: from the descriptor
    /// limit, leaving room for the files that requests open.
    size_t max_connections = 0;
    double accept_pause_s = 0.5;  ///< accepting rests this long when the process runs out of descriptors
    /// Held by `run`'s caller; released while the loop waits for events and taken back for each
    /// event's handling (the handler and the hook run with it held). Not owned; none: nothing to release.
    HostLock *host_lock = nullptr;
};

/// Called once for each round of the loop in which requests were answered, after the handler has
/// answered them and before any of their replies is written; and on every tick of an idle loop.
using Hook = std::function<void()>;

/// The address cannot be resolved, bound or listened on. `code()` is the system's error number,
/// or a resolver error in resolver_category(); `what()` names the address.
class BindError : public std::system_error {
public:
    using std::system_error::system_error;
};

/// The category of getaddrinfo's error codes; messages are the resolver's own.
const std::error_category &resolver_category();

/// Throws std::overflow_error unless 0 <= port <= 65535 (0: the system chooses).
void check_port(long port);

class Server {
public:
    Server(Options opts, Handler handler, Hook after_each);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /// Raises the descriptor soft limit to the hard one, binds and listens; returns the bound port.
    /// Throws BindError, or std::overflow_error for a port out of range.
    int bind();
    /// Serves until `stop()`; returns then. Called with the host's lock held, if one is given.
    void run();
    /// Ends `run()` once the replies already answered are written; callable from a handler or hook.
    void stop();
    /// Connections open now.
    size_t connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::http
