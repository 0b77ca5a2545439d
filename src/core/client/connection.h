// The client's side of the wire: one persistent keep-alive HTTP/1.1 connection to an XML-RPC
// server over a plain socket, the ping that travels with each remote call, and the connect
// procedure of a reporting process.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/response_reader.h"
#include "rpc/xmlrpc.h"
#include "value/value.h"

namespace kiv::client {

/// The request did not get an XML-RPC answer: no connection, a broken transfer, an HTTP error
/// status, or a body that is not an XML-RPC response.
class TransportError : public std::runtime_error {
public:
    enum class Kind { Connect, Transfer, HttpStatus, Protocol };
    TransportError(Kind kind, std::string text, long status = 0, int sys_errno = 0)
        : std::runtime_error(std::move(text)), kind_(kind), status_(status), errno_(sys_errno) {}
    Kind kind() const { return kind_; }
    long status() const { return status_; }  ///< the HTTP status for HttpStatus
    int sys_errno() const { return errno_; }  ///< the system's error number, 0 when there is none
    /// The server closed or reset the connection before answering: the failure on which the
    /// interpreter's XML-RPC client tries a request once more on a new connection.
    bool closed_by_server() const;

private:
    Kind kind_;
    long status_;
    int errno_;
};

/// A call was started on a connection that the same thread holds for a call not finished (a signal
/// handler that runs while its thread waits for an answer): it is refused, and the held call goes on.
class Busy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What the answer to a ping said.
struct PingOutcome {
    std::optional<TransportError> error;  ///< no XML-RPC answer
    std::optional<rpc::Fault> fault;  ///< answered with a fault
    bool ok() const { return !error && !fault; }
};

/// A remote call sent behind its ping: the ping's outcome, and the call's response or failure.
struct PingedCall {
    PingOutcome ping;
    std::optional<rpc::Response> response;  ///< set when the call was answered
    std::optional<TransportError> error;  ///< set when it was not (and the ping was answered well)
};

/// POSTs method calls to `http://host:port/RPC2` over one keep-alive connection, reading answers
/// in the order the requests were written. Requests may be written before earlier answers are
/// read (a ping and its call travel together). A forked child never uses the parent's connection: it
/// lets go of its copy and opens its own.
///
/// Blocking, and shared safely by threads: each operation below holds the connection for its whole
/// exchange, one at a time. A caller that holds a host lock (the interpreter's) releases it before
/// it calls, so that a thread waiting for the connection never blocks one that needs the host lock to
/// finish. A wait that a signal cuts short runs the host's signal handlers (on_interrupted_wait), and so
/// does a wait for the hold, at least every 50 ms; what they raise ends the operation, and the
/// connection, which may be half-read, is reset (a wait for the hold has nothing of it yet).
class Connection {
public:
    Connection(std::string host, std::string port);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    /// One XML-RPC call. A fault comes back as a response with `fault` set; anything else that
    /// goes wrong throws TransportError. A request the server closed the connection on before
    /// answering is sent once more on a new connection, as the interpreter's client does.
    rpc::Response call(std::string_view method, const std::vector<Value> &params);
    /// The same for a `methodCall` document already encoded.
    rpc::Response post(std::string_view body);

    /// Writes a ping without waiting for its answer and returns its ticket. Throws TransportError
    /// when no connection can be opened or the ping cannot be written.
    uint64_t send_ping();
    /// Sends a call behind the ping of `ticket` and reads both answers in order. The call's answer
    /// is read even when the ping's is a failure, so the connection stays in step. A ping whose
    /// answer was lost (the connection was replaced since) is sent again with the call.
    PingedCall call_after_ping(uint64_t ticket, std::string_view body);

    const std::string &url() const { return url_; }

private:
    struct Pending {
        uint64_t id;
        bool ping;
    };
    class Hold;
    void own();
    void open();
    void drop();
    /// A wait of this connection's exchange was cut short by a signal: the host's handlers run, and
    /// what they raise resets the connection and passes.
    void signal_cut();
    bool idle_and_closed();
    void write(std::string_view bytes);
    void write_request(std::string_view body, bool ping, uint64_t id);
    http::Response read_response();
    /// Reads answers up to and including the one of request `id`; the answers of pings met on
    /// the way are kept for their tickets.
    http::Response read_until(uint64_t id);
    rpc::Response to_rpc(const http::Response &r) const;
    PingOutcome ping_outcome(const http::Response &r) const;
    void keep_outcome(uint64_t ticket, PingOutcome outcome);

    std::string host_, port_, url_, head_, ping_body_;
    int fd_ = -1;
    pid_t owner_ = 0;
    std::string in_;  // bytes read past the last whole answer
    http::ResponseReader reader_;
    std::deque<Pending> pending_;
    std::map<uint64_t, PingOutcome> outcomes_;  // answered pings not yet claimed
    bool peer_keeps_alive_ = true;  // learnt from the last answer: whether pipelining can pay
    // The hold of one operation at a time: the process of the thread that holds it (0: free), and
    // that thread. A hold left by a thread of the process this one was forked from is free here.
    std::atomic<pid_t> held_in_{0};
    std::atomic<std::thread::id> holder_{};
};

/// All connect attempts failed.
class NoServer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Pauses the caller between attempts; may throw to end the waiting (an interrupt).
using Pause = std::function<void(double seconds)>;

/// The identity that a reporting process registers with.
struct Identity {
    std::string host, pid, parent_host, parent_pid;
};

/// How `connect` ended: the new connection, and the server's fault when it refused the
/// registration.
struct Registration {
    std::unique_ptr<Connection> connection;
    std::optional<rpc::Fault> refused;
};

/// A client's connect procedure: up to 50 attempts, each a new connection pinged once, with a
/// warning and a pause of 0.5 s after each failure; then the registration of `id` on the
/// connection that answered. `me` is the client's text form in the log lines. Throws NoServer
/// when every attempt failed, TransportError when the registration got no answer.
Registration connect(const std::string &host, const std::string &port, const Identity &id, const std::string &me,
                     const Pause &pause);

}  // namespace kiv::client
