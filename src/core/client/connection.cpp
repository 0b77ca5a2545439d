#include "client/connection.h"

#include <linux/futex.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/waits.h"
#include "log/log.h"

namespace kiv::client {

namespace {

// Responses may hold whole reports; generous caps still bound a hostile or broken peer.
const rpc::Limits kResponseLimits{size_t(512) << 20, 1024};
// Answered pings whose calls have not come yet; older ones are forgotten.
constexpr size_t kKeptOutcomes = 16;

constexpr int kConnectAttempts = 50;
constexpr double kConnectPause = 0.5;

std::string errno_text(int e) { return std::strerror(e); }

/// Request ids and tickets are unique in the process, so a ticket taken on one connection is
/// never mistaken for a request of another.
uint64_t next_request_id() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

/// Waits for the outcome of a connect that a signal cut short (it goes on in the background),
/// running the host's signal handlers at each cut; what they raise closes `fd` and passes. Answers
/// 0, or -1 with errno set, as connect does.
int finish_connect(int fd) {
    for (;;) {
        try {
            on_interrupted_wait();
        } catch (...) {
            ::close(fd);
            throw;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
        if (err == 0) return 0;
        errno = err;
        return -1;
    }
}

// A connection's hold is waited for on its word itself, with a time limit that the standard wait lacks.
static_assert(sizeof(std::atomic<pid_t>) == sizeof(int) && std::atomic<pid_t>::is_always_lock_free);

/// Sleeps while `word` holds `value`, for a slice at most; answers whether the slice ran out or a
/// signal cut it short (then the host's handlers are due), rather than the word changing.
bool wait_while(std::atomic<pid_t> &word, pid_t value) {
    timespec slice{0, 50'000'000};
    long r = syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAIT_PRIVATE, value, &slice, nullptr, 0);
    return r != 0 && (errno == ETIMEDOUT || errno == EINTR);
}

void wake_one(std::atomic<pid_t> &word) {
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

/// One operation's hold of the connection, for its whole exchange. Taken by a thread that holds the
/// connection already, it throws Busy rather than wait for itself. In a forked child, a hold that a
/// thread of the parent had at the fork is nobody's: that thread is not in the child.
class Connection::Hold {
public:
    explicit Hold(Connection &c) : c_(c) {
        const pid_t me = getpid();
        pid_t held = c.held_in_.load();
        if (held == me && c.holder_.load() == std::this_thread::get_id())
            throw Busy("the connection to " + c.url_ + " is in the middle of a call of this thread");
        for (;;) {
            if (held != me) {
                if (c.held_in_.compare_exchange_weak(held, me)) break;
                continue;
            }
            // Another thread's call may take long (a client has no time-out): a signal's handler
            // runs meanwhile, and what it raises ends this wait, with nothing held yet.
            if (wait_while(c.held_in_, held)) on_interrupted_wait();
            held = c.held_in_.load();
        }
        c.holder_.store(std::this_thread::get_id());
    }
    ~Hold() {
        c_.holder_.store(std::thread::id());
        c_.held_in_.store(0);
        wake_one(c_.held_in_);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    Connection &c_;
};

bool TransportError::closed_by_server() const {
    return kind_ == Kind::Transfer &&
           (errno_ == 0 || errno_ == ECONNRESET || errno_ == ECONNABORTED || errno_ == EPIPE);
}

Connection::Connection(std::string host, std::string port)
    : host_(std::move(host)), port_(std::move(port)), reader_(kResponseLimits.max_body) {
    std::string authority = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;
    url_ = "http://" + authority + "/RPC2";
    head_ = "POST /RPC2 HTTP/1.1\r\nHost: " + authority +
            "\r\nUser-Agent: kivreport-client\r\nContent-Type: text/xml\r\nContent-Length: ";
    rpc::encode_call(ping_body_, "test_connection", {});
}

Connection::~Connection() { drop(); }

void Connection::own() {
    // A forked child holds a copy of the parent's socket: closing the copy leaves the parent's
    // connection as it is, and the child starts afresh on its own.
    if (fd_ >= 0 && owner_ != getpid()) {
        drop();
        outcomes_.clear();
    }
}

void Connection::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    reader_.reset();
    pending_.clear();
}

void Connection::signal_cut() {
    try {
        on_interrupted_wait();
    } catch (...) {
        drop();  // the exchange is cut off where it stood: nothing of it is read again
        throw;
    }
}

void Connection::open() {
    drop();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found);
    if (rc != 0) {
        std::string text = rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc);
        throw TransportError(TransportError::Kind::Connect,
                             "cannot resolve " + host_ + ": " + text + " (" + url_ + ")");
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> addrs(found, freeaddrinfo);
    int err = ECONNREFUSED;
    for (addrinfo *a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINTR) r = finish_connect(fd);
        if (r != 0) {
            err = errno;
            ::close(fd);
            continue;
        }
        // No time-out of its own on the socket: a report request may run for as long as it takes.
        // Without NODELAY a small request waits for the server's delayed ACK (~40 ms).
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        owner_ = getpid();
        break;
    }
    if (fd_ < 0) throw TransportError(TransportError::Kind::Connect, errno_text(err) + " (" + url_ + ")", 0, err);
}

bool Connection::idle_and_closed() {
    if (fd_ < 0 || !pending_.empty()) return false;
    // Nothing is owed on an idle connection: readable means the server's end (or stray bytes),
    // and either way the connection is of no more use.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0;
}

void Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            signal_cut();
            continue;
        }
        int e = n < 0 ? errno : EPIPE;
        if (e == EAGAIN || e == EWOULDBLOCK) e = ETIMEDOUT;
        throw TransportError(TransportError::Kind::Transfer, errno_text(e) + " (" + url_ + ")", 0, e);
    }
}

void Connection::write_request(std::string_view body, bool ping, uint64_t id) {
    std::string request;
    request.reserve(head_.size() + body.size() + 24);
    request += head_;
    request += std::to_string(body.size());
    request += "\r\n\r\n";
    request += body;
    write(request);
    pending_.push_back({id, ping});
}

http::Response Connection::read_response() {
    for (;;) {
        if (!in_.empty()) {
            size_t used;
            try {
                used = reader_.feed(in_);
            } catch (const http::ResponseError &e) {
                drop();
                throw TransportError(TransportError::Kind::Protocol, std::string("bad XML-RPC response: ") + e.what());
            }
            in_.erase(0, used);
        }
        if (reader_.ready()) {
            http::Response r = reader_.take();
            pending_.pop_front();
            peer_keeps_alive_ = r.keep_alive;
            if (!r.keep_alive) drop();  // the server ends the connection after this answer
            return r;
        }
        if (fd_ < 0) throw TransportError(TransportError::Kind::Transfer, "connection closed (" + url_ + ")", 0, 0);
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            in_.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            signal_cut();
            continue;
        }
        int e = n == 0 ? 0 : errno;
        if (n == 0) {
            try {
                reader_.finish();
            } catch (const http::ResponseError &) {
                // cut short: taken as a closed connection below
            }
            if (reader_.ready()) continue;
        }
        drop();
        if (e == EAGAIN || e == EWOULDBLOCK) e = ETIMEDOUT;
        std::string text = e ? errno_text(e) : std::string("the server closed the connection without an answer");
        throw TransportError(TransportError::Kind::Transfer, text + " (" + url_ + ")", 0, e);
    }
}

http::Response Connection::read_until(uint64_t id) {
    for (;;) {
        if (pending_.empty()) throw TransportError(TransportError::Kind::Transfer, "connection closed (" + url_ + ")");
        Pending next = pending_.front();
        http::Response r = read_response();
        if (next.id == id) return r;
        if (next.ping) keep_outcome(next.id, ping_outcome(r));
    }
}

void Connection::keep_outcome(uint64_t ticket, PingOutcome outcome) {
    outcomes_[ticket] = std::move(outcome);
    if (outcomes_.size() > kKeptOutcomes) outcomes_.erase(outcomes_.begin());
}

rpc::Response Connection::to_rpc(const http::Response &r) const {
    if (r.status != 200)
        throw TransportError(TransportError::Kind::HttpStatus, url_ + ": HTTP status " + std::to_string(r.status),
                             r.status);
    try {
        return rpc::parse_response(r.body, kResponseLimits);
    } catch (const rpc::ParseError &e) {
        throw TransportError(TransportError::Kind::Protocol, std::string("bad XML-RPC response: ") + e.what());
    }
}

PingOutcome Connection::ping_outcome(const http::Response &r) const {
    PingOutcome o;
    try {
        rpc::Response resp = to_rpc(r);
        if (resp.fault) o.fault = std::move(*resp.fault);
    } catch (const TransportError &e) {
        o.error = e;
    }
    return o;
}

rpc::Response Connection::call(std::string_view method, const std::vector<Value> &params) {
    std::string body;
    rpc::encode_call(body, method, params);
    return post(body);
}

rpc::Response Connection::post(std::string_view body) {
    Hold held(*this);
    own();
    for (int attempt = 0;; ++attempt) {
        try {
            if (idle_and_closed()) drop();
            if (fd_ < 0) open();
            uint64_t id = next_request_id();
            write_request(body, false, id);
            return to_rpc(read_until(id));
        } catch (const TransportError &e) {
            if (e.kind() == TransportError::Kind::Transfer) drop();
            if (attempt == 0 && e.closed_by_server()) continue;
            throw;
        }
    }
}

uint64_t Connection::send_ping() {
    Hold held(*this);
    own();
    uint64_t ticket = next_request_id();
    for (int attempt = 0;; ++attempt) {
        try {
            if (idle_and_closed()) drop();
            if (fd_ < 0) open();
            write_request(ping_body_, true, ticket);
            return ticket;
        } catch (const TransportError &e) {
            drop();
            // A kept connection the server has let go of: once more on a new one.
            if (attempt == 0 && e.closed_by_server()) continue;
            throw;
        }
    }
}

PingedCall Connection::call_after_ping(uint64_t ticket, std::string_view body) {
    Hold held(*this);
    own();
    PingedCall out;
    bool answered = false;  // the ping's outcome is known
    if (auto it = outcomes_.find(ticket); it != outcomes_.end()) {
        out.ping = std::move(it->second);
        outcomes_.erase(it);
        answered = true;
        if (!out.ping.ok()) return out;  // known to have failed: the call is not sent at all
    }
    for (int attempt = 0;; ++attempt) {
        try {
            bool in_flight = false;
            for (const Pending &p : pending_) in_flight = in_flight || p.id == ticket;
            if (!answered && !in_flight) {
                if (idle_and_closed()) drop();
                if (fd_ < 0) open();
                write_request(ping_body_, true, ticket);
            }
            if (!answered && !peer_keeps_alive_) {
                // A server that ends each connection after one answer never reads the call behind
                // the ping; it goes after the ping's answer, on a new connection.
                out.ping = ping_outcome(read_until(ticket));
                answered = true;
                if (!out.ping.ok()) return out;
            }
            if (fd_ < 0) open();
            uint64_t id = next_request_id();
            write_request(body, false, id);
            if (!answered) {
                out.ping = ping_outcome(read_until(ticket));
                answered = true;
            }
            http::Response r = read_until(id);
            // A failed ping makes the call fail whatever its answer says; it was still read.
            if (out.ping.ok()) out.response = to_rpc(r);
            return out;
        } catch (const TransportError &e) {
            if (e.kind() == TransportError::Kind::Transfer || e.kind() == TransportError::Kind::Connect) drop();
            bool again = attempt == 0 && e.closed_by_server();
            if (!answered) {
                if (again) continue;  // ping and call once more, together, on a new connection
                out.ping.error = e;
                return out;
            }
            if (!out.ping.ok()) return out;
            if (again) continue;  // the ping was answered; the call once more
            out.error = e;
            return out;
        }
    }
}

Registration connect(const std::string &host, const std::string &port, const Identity &id, const std::string &me,
                     const Pause &pause) {
    static const log::Logger log("tavrin.kivreport.client");
    log.debug(me + " trying to connect to Server (host: " + host + ", port: " + port + ")");
    std::unique_ptr<Connection> conn;
    for (int attempt = 1; attempt <= kConnectAttempts && !conn; ++attempt) {
        auto candidate = std::make_unique<Connection>(host, port);
        try {
            rpc::Response r = candidate->call("test_connection", {});
            if (!r.fault) conn = std::move(candidate);
        } catch (const TransportError &) {}
        if (conn) break;
        log.warning("Attempt " + std::to_string(attempt) + " out of " + std::to_string(kConnectAttempts) + " " + me +
                    " could not connect on port " + port + ".Trying to reconnect in 0.5 sec...");
        pause(kConnectPause);
    }
    if (!conn) {
        log.error(me + " could not connect to Server (host: " + host + ", port: " + port + ")");
        throw NoServer(me + " could not connect to Server (host: " + host + ", port: " + port + ")");
    }
    Registration reg;
    rpc::Response r =
        conn->call("register_client", {Value(id.host), Value(id.pid), Value(id.parent_host), Value(id.parent_pid)});
    if (r.fault) {
        reg.refused = std::move(*r.fault);
        return reg;
    }
    log.debug(me + " is connected on port " + port);
    reg.connection = std::move(conn);
    return reg;
}

}  // namespace kiv::client
