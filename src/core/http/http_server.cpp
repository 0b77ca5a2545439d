#include "http/http_server.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace kiv::http {

namespace {

template <auto Free> struct Deleter {
    template <typename T> void operator()(T *p) const { Free(p); }
};
using BasePtr = std::unique_ptr<event_base, Deleter<event_base_free>>;
using HttpPtr = std::unique_ptr<evhttp, Deleter<evhttp_free>>;
using EventPtr = std::unique_ptr<event, Deleter<event_free>>;

const char *method_name(evhttp_cmd_type c) {
    switch (c) {
    case EVHTTP_REQ_GET: return "GET";
    case EVHTTP_REQ_POST: return "POST";
    case EVHTTP_REQ_HEAD: return "HEAD";
    case EVHTTP_REQ_PUT: return "PUT";
    case EVHTTP_REQ_DELETE: return "DELETE";
    case EVHTTP_REQ_OPTIONS: return "OPTIONS";
    default: return "OTHER";
    }
}

}  // namespace

struct Server::Impl {
    Options opts;
    Handler handler;
    Hook after_each;
    BasePtr base;
    HttpPtr http;
    EventPtr tick;

    static void on_request(evhttp_request *req, void *arg) {
        auto *self = static_cast<Impl *>(arg);
        const char *uri = evhttp_request_get_uri(req);
        std::string_view path = uri ? uri : "";
        if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
        evbuffer *in = evhttp_request_get_input_buffer(req);
        size_t len = evbuffer_get_length(in);
        std::string_view body;
        if (len) body = std::string_view(reinterpret_cast<const char *>(evbuffer_pullup(in, -1)), len);

        Reply reply;
        try {
            reply = self->handler(method_name(evhttp_request_get_command(req)), path, body);
        } catch (...) {
            reply = Reply{500, "", "text/plain"};
        }
        evkeyvalq *headers = evhttp_request_get_output_headers(req);
        evhttp_add_header(headers, "Content-Type", reply.content_type);
        evbuffer_add(evhttp_request_get_output_buffer(req), reply.body.data(), reply.body.size());
        evhttp_send_reply(req, reply.status, reply.status == 200 ? "OK" : nullptr, nullptr);
        if (self->after_each) self->after_each();
    }

    static void on_tick(evutil_socket_t, short, void *arg) {
        auto *self = static_cast<Impl *>(arg);
        if (self->after_each) self->after_each();
    }
};

Server::Server(Options opts, Handler handler, Hook after_each) : impl_(new Impl) {
    impl_->opts = std::move(opts);
    impl_->handler = std::move(handler);
    impl_->after_each = std::move(after_each);
    impl_->base.reset(event_base_new());
    if (!impl_->base) throw std::runtime_error("event_base_new failed");
    impl_->http.reset(evhttp_new(impl_->base.get()));
    if (!impl_->http) throw std::runtime_error("evhttp_new failed");
    evhttp *h = impl_->http.get();
    evhttp_set_max_body_size(h, ev_ssize_t(impl_->opts.max_body));
    evhttp_set_max_headers_size(h, ev_ssize_t(impl_->opts.max_headers));
    evhttp_set_timeout(h, impl_->opts.timeout_s);
    evhttp_set_allowed_methods(h, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD | EVHTTP_REQ_PUT |
                                      EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS);
    evhttp_set_gencb(h, &Impl::on_request, impl_.get());
}

Server::~Server() = default;

int Server::bind() {
    evhttp_bound_socket *s =
        evhttp_bind_socket_with_handle(impl_->http.get(), impl_->opts.host.c_str(), uint16_t(impl_->opts.port));
    if (!s) {
        throw BindError("cannot bind " + impl_->opts.host + ":" + std::to_string(impl_->opts.port) + ": " +
                        std::strerror(errno));
    }
    evutil_socket_t fd = evhttp_bound_socket_get_fd(s);
    // Without NODELAY a small reply waits for the peer's delayed ACK (~40 ms). Set here once: Linux
    // hands it to every accepted socket, so no request pays a system call for it.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &n) != 0) throw BindError("getsockname failed");
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

void Server::run() {
    impl_->tick.reset(event_new(impl_->base.get(), -1, EV_PERSIST, &Impl::on_tick, impl_.get()));
    timeval tv{long(impl_->opts.tick_s), long((impl_->opts.tick_s - long(impl_->opts.tick_s)) * 1e6)};
    event_add(impl_->tick.get(), &tv);
    event_base_dispatch(impl_->base.get());
}

void Server::stop() { event_base_loopbreak(impl_->base.get()); }

}  // namespace kiv::http
