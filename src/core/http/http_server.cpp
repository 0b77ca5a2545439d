#include "http/http_server.h"

#include <dirent.h>
#include <event2/event.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "log/log.h"

namespace kiv::http {

namespace {

template <auto Free> struct Deleter {
    template <typename T> void operator()(T *p) const { Free(p); }
};
using BasePtr = std::unique_ptr<event_base, Deleter<event_base_free>>;
using EventPtr = std::unique_ptr<event, Deleter<event_free>>;

/// A descriptor closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class ResolverCategory final : public std::error_category {
public:
    const char *name() const noexcept override { return "resolver"; }
    std::string message(int code) const override { return gai_strerror(code); }
};

timeval to_timeval(double s) {
    if (s < 0) s = 0;
    long whole = long(s);
    return timeval{whole, long((s - double(whole)) * 1e6)};
}

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

/// Descriptors open in this process now.
size_t open_descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        if (n) --n;  // the directory's own
    }
    return n;
}

/// The soft limit of open descriptors, raised to the hard limit first where it can be.
rlim_t raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit want = lim;
        want.rlim_cur = lim.rlim_max;
        // An unlimited hard limit is refused above the kernel's own ceiling; the old limit stays then.
        if (setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
    }
    return lim.rlim_cur;
}

// Connections beyond what the descriptor budget allows are refused; so are any beyond this.
constexpr size_t kMostConnections = 8192;
// After answering a request that ends its connection, unread input is drained this long, so the
// peer reads the reply instead of a reset.
constexpr double kLingerSeconds = 2.0;

constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n"
    "Connection: close\r\n\r\nService Unavailable";

}  // namespace

const std::error_category &resolver_category() {
    static const ResolverCategory category;
    return category;
}

void check_port(long port) {
    if (port < 0 || port > 65535) throw std::overflow_error("port must be 0-65535, not " + std::to_string(port));
}

struct Server::Impl {
    /// One accepted connection. Reading and writing alternate: while a reply waits for the socket,
    /// no more input is read, so a peer that does not read its replies cannot make them pile up.
    struct Conn {
        Impl *srv;
        Fd fd;
        RequestStream stream;
        EventPtr on_read, on_write;
        size_t sent = 0;  // bytes of stream.out() already written
        std::string backlog;  // input not parsed yet: it waits for the replies before it
        bool queued = false;  // in this round's list of connections with replies to write
        size_t slot = 0;  // index in Impl::conns
        bool writing = false;  // waiting for the socket to take the rest of the replies
        bool lingering = false;  // replies done, input drained until the peer closes
        double linger_until = 0;

        Conn(Impl *s, int f) : srv(s), fd(f), stream(s->limits, s->handler) {}
    };

    Options opts;
    StreamLimits limits;
    Handler handler;
    Hook after_each;
    BasePtr base;
    Fd listener;
    EventPtr on_accept_ev, resume_accept_ev, tick;
    const timeval *read_timeout = nullptr, *write_timeout = nullptr;  // libevent's shared-duration forms
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<Conn *> round;  // connections whose replies go out when this round of events ends
    EventPtr round_ev;
    bool answered_in_round = false, stopping = false;
    std::exception_ptr interrupt;  ///< what a stream kept, thrown once the loop has ended
    size_t cap = kMostConnections;
    bool warned_at_cap = false;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    log::Logger log{"tavrin.kivreport.kivrunner"};

    // --- connections -----------------------------------------------------------------------

    void open(int fd) {
        auto c = std::make_unique<Conn>(this, fd);
        c->on_read.reset(event_new(base.get(), fd, EV_READ | EV_PERSIST, &Impl::read_cb, c.get()));
        c->on_write.reset(event_new(base.get(), fd, EV_WRITE | EV_PERSIST, &Impl::write_cb, c.get()));
        if (!c->on_read || !c->on_write || event_add(c->on_read.get(), read_timeout) != 0) return;  // fd closes
        c->slot = conns.size();
        conns.push_back(std::move(c));
    }

    void close(Conn *c) {
        if (c->queued) round.erase(std::find(round.begin(), round.end(), c));
        size_t slot = c->slot;
        if (slot != conns.size() - 1) {
            std::swap(conns[slot], conns.back());
            conns[slot]->slot = slot;
        }
        conns.pop_back();  // frees the events, then closes the descriptor
        if (conns.size() < cap) warned_at_cap = false;
    }

    enum class Written { All, Blocked, Closed };

    /// Writes the replies waiting in the stream. Blocked: the socket is full, reading stops and
    /// the rest goes when it drains. Closed: the peer is gone and so is `c`.
    Written write_out(Conn *c) {
        std::string &out = c->stream.out();
        while (c->sent < out.size()) {
            ssize_t w = ::send(c->fd.get(), out.data() + c->sent, out.size() - c->sent, MSG_NOSIGNAL);
            if (w > 0) {
                c->sent += size_t(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!c->writing) {
                    event_del(c->on_read.get());
                    event_add(c->on_write.get(), write_timeout);
                    c->writing = true;
                }
                return Written::Blocked;
            }
            close(c);
            return Written::Closed;
        }
        out.clear();
        c->sent = 0;
        if (out.capacity() > (size_t(1) << 20)) std::string().swap(out);
        return Written::All;
    }

    /// Parses `input` and answers what it completes; the replies wait for the end of the round.
    /// While replies wait the stream takes no more, and the rest of the input waits with them.
    void process(Conn *c, std::string_view input) {
        uint64_t before = c->stream.answered();
        size_t used = c->stream.feed(input);
        c->backlog.assign(input.substr(used));
        if (c->stream.interrupt() && !interrupt) {
            interrupt = c->stream.interrupt();
            stopping = true;
        }
        if (c->stream.answered() != before) answered_in_round = true;
        if (c->stream.out().empty() && !c->stream.closing() && c->backlog.empty()) return;
        if (!c->queued) {
            c->queued = true;
            round.push_back(c);
            if (round.size() == 1) event_active(round_ev.get(), EV_TIMEOUT, 1);
        }
    }

    /// The end of a round of events: the hook runs once for all the requests answered in it (the
    /// server writes its task log there, so the log is on disk before any of their replies goes),
    /// then every waiting reply is written, one write per connection.
    static void round_cb(evutil_socket_t, short, void *arg) {
        auto *s = static_cast<Impl *>(arg);
        HostLockHeld held(s->opts.host_lock);
        if (s->answered_in_round) {
            s->answered_in_round = false;
            if (s->after_each) s->after_each();
        }
        std::vector<Conn *> batch;
        batch.swap(s->round);
        for (Conn *c : batch) c->queued = false;
        for (Conn *c : batch) s->write_and_go_on(c);
        if (s->stopping && s->round.empty()) event_base_loopbreak(s->base.get());
    }

    /// Writes a connection's replies; then reads on, parses what waited, or ends it.
    void write_and_go_on(Conn *c) {
        Written w = write_out(c);
        if (w != Written::All) return;
        if (c->stream.closing()) {
            end(c);
            return;
        }
        if (!c->backlog.empty()) {
            std::string rest = std::move(c->backlog);
            c->backlog.clear();
            process(c, rest);
            if (c->queued) return;
        }
        if (c->writing) {
            event_del(c->on_write.get());
            event_add(c->on_read.get(), read_timeout);
            c->writing = false;
        }
    }

    /// Ends a connection whose replies are all written.
    void end(Conn *c) {
        if (!c->stream.answered()) {
            close(c);
            return;
        }
        shutdown(c->fd.get(), SHUT_WR);
        c->lingering = true;
        c->linger_until = now_s() + kLingerSeconds;
        if (c->writing) {
            event_del(c->on_write.get());
            c->writing = false;
        }
        timeval tv = to_timeval(kLingerSeconds);
        event_add(c->on_read.get(), &tv);
    }

    /// Drains what a closing peer still sends; ends at its end, an error, or the linger deadline.
    void linger(Conn *c) {
        for (int i = 0; i < 16; ++i) {
            ssize_t n = ::recv(c->fd.get(), buffer.data(), buffer.size(), 0);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            close(c);
            return;
        }
        if (now_s() >= c->linger_until) close(c);
    }

    static void read_cb(evutil_socket_t, short what, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        Impl *s = c->srv;
        HostLockHeld held(s->opts.host_lock);
        if (c->lingering) {
            if (what & EV_TIMEOUT) s->close(c);
            else s->linger(c);
            return;
        }
        if (what & EV_TIMEOUT) {
            // Silent too long: an idle connection just ends; a half-sent request is answered 408.
            if (!c->stream.mid_request()) {
                s->close(c);
                return;
            }
            c->stream.time_out();
            s->process(c, {});
            return;
        }
        ssize_t n = ::recv(c->fd.get(), s->buffer.data(), s->buffer.size(), 0);
        if (n > 0) {
            s->process(c, std::string_view(s->buffer.data(), size_t(n)));
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // The peer's end (or a reset): a request it left unfinished has nobody to answer to.
        s->close(c);
    }

    static void write_cb(evutil_socket_t, short what, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        HostLockHeld held(c->srv->opts.host_lock);
        if (what & EV_TIMEOUT) c->srv->close(c);
        else c->srv->write_and_go_on(c);
    }

    // --- accepting ---------------------------------------------------------------------------

    static void accept_cb(evutil_socket_t lfd, short, void *arg) {
        auto *s = static_cast<Impl *>(arg);
        HostLockHeld held(s->opts.host_lock);
        // A bounded batch per wake-up, so a flood of connections never starves open ones.
        for (int i = 0; i < 64; ++i) {
            int fd = accept4(int(lfd), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) s->pause_accepting();
                return;  // EAGAIN: all taken
            }
            if (s->conns.size() >= s->cap) {
                s->refuse_busy(fd);
                continue;
            }
            s->open(fd);
        }
    }

    void refuse_busy(int fd) {
        Fd owned(fd);
        (void)!::send(fd, kBusyReply.data(), kBusyReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (!warned_at_cap) {
            warned_at_cap = true;
            log.warning("Refusing new connections: " + std::to_string(conns.size()) +
                        " are open, the most this server takes");
        }
    }

    /// Out of descriptors: a pending connection would wake the loop again at once, so accepting
    /// rests for a moment while open connections are served (and, with luck, end).
    void pause_accepting() {
        int err = errno;
        event_del(on_accept_ev.get());
        timeval tv = to_timeval(opts.accept_pause_s);
        event_add(resume_accept_ev.get(), &tv);
        char pause[32];
        std::snprintf(pause, sizeof pause, "%g", opts.accept_pause_s);
        log.warning(std::string("Cannot accept connections (") + std::strerror(err) + "): accepting paused for " +
                    pause + " s with " + std::to_string(conns.size()) + " connections open");
    }

    static void resume_cb(evutil_socket_t, short, void *arg) {
        auto *s = static_cast<Impl *>(arg);
        HostLockHeld held(s->opts.host_lock);
        event_add(s->on_accept_ev.get(), nullptr);
    }

    static void tick_cb(evutil_socket_t, short, void *arg) {
        auto *s = static_cast<Impl *>(arg);
        HostLockHeld held(s->opts.host_lock);
        if (s->after_each) s->after_each();
    }
};

Server::Server(Options opts, Handler handler, Hook after_each) : impl_(new Impl) {
    Impl &s = *impl_;
    s.opts = std::move(opts);
    s.limits = StreamLimits{s.opts.max_body, s.opts.max_headers};
    s.handler = std::move(handler);
    s.after_each = std::move(after_each);
    s.base.reset(event_base_new());
    if (!s.base) throw std::runtime_error("event_base_new failed");
    timeval rt = to_timeval(s.opts.timeout_s);
    s.read_timeout = event_base_init_common_timeout(s.base.get(), &rt);
    s.write_timeout = s.read_timeout;
}

Server::~Server() {
    // Connections first: their events belong to the base.
    impl_->conns.clear();
}

int Server::bind() {
    Impl &s = *impl_;
    check_port(s.opts.port);
    rlim_t limit = raise_descriptor_limit();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    std::string port = std::to_string(s.opts.port);
    std::string where = s.opts.host + ":" + port;
    int rc = getaddrinfo(s.opts.host.empty() ? nullptr : s.opts.host.c_str(), port.c_str(), &hints, &found);
    if (rc == EAI_SYSTEM) throw BindError(errno, std::generic_category(), "cannot resolve " + where);
    if (rc != 0) throw BindError(rc, resolver_category(), "cannot resolve " + where);
    std::unique_ptr<addrinfo, Deleter<freeaddrinfo>> addrs(found);

    int err = EADDRNOTAVAIL;
    Fd fd;
    for (addrinfo *a = found; a; a = a->ai_next) {
        Fd candidate(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (candidate.get() < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        setsockopt(candidate.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(candidate.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(candidate.get(), SOMAXCONN) != 0) {
            err = errno;
            continue;
        }
        fd = std::move(candidate);
        break;
    }
    if (fd.get() < 0) throw BindError(err, std::generic_category(), "cannot bind " + where);
    // Without NODELAY a small reply waits for the peer's delayed ACK (~40 ms). Set here once: Linux
    // hands it to every accepted socket, so no request pays a system call for it.
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &n) != 0)
        throw BindError(errno, std::generic_category(), "cannot read the bound address of " + where);
    int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);

    // Room is left for what requests open (report files, log slices) and what the process holds.
    size_t used = open_descriptors();
    size_t reserve = std::max<size_t>(8, std::min<size_t>(64, size_t(limit) / 8));
    size_t budget = size_t(limit) > used + reserve ? size_t(limit) - used - reserve : 1;
    s.cap = s.opts.max_connections ? s.opts.max_connections : std::min(budget, kMostConnections);

    s.listener = std::move(fd);
    s.on_accept_ev.reset(event_new(s.base.get(), s.listener.get(), EV_READ | EV_PERSIST, &Impl::accept_cb, &s));
    s.resume_accept_ev.reset(evtimer_new(s.base.get(), &Impl::resume_cb, &s));
    s.round_ev.reset(event_new(s.base.get(), -1, 0, &Impl::round_cb, &s));
    if (!s.on_accept_ev || !s.resume_accept_ev || !s.round_ev || event_add(s.on_accept_ev.get(), nullptr) != 0)
        throw std::runtime_error("cannot watch the listening socket");
    return bound;
}

void Server::run() {
    Impl &s = *impl_;
    s.stopping = false;
    s.tick.reset(event_new(s.base.get(), -1, EV_PERSIST, &Impl::tick_cb, &s));
    timeval tv = to_timeval(s.opts.tick_s);
    event_add(s.tick.get(), &tv);
    {
        // Every callback takes the host's lock back for what it does: the loop waits without it.
        HostLockReleased waiting(s.opts.host_lock);
        event_base_dispatch(s.base.get());
    }
    if (s.interrupt) std::rethrow_exception(std::exchange(s.interrupt, nullptr));
}

void Server::stop() {
    // Replies answered in this round still go out: the loop ends once they are written.
    impl_->stopping = true;
    if (impl_->round_ev) event_active(impl_->round_ev.get(), EV_TIMEOUT, 1);
    else event_base_loopbreak(impl_->base.get());
}

size_t Server::connections() const { return impl_->conns.size(); }

}  // namespace kiv::http
