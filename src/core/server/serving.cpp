// The serve loop and the orphan check.
#include "server/serving.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "log/log.h"

namespace kiv::server {

namespace {

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void Serving::orphan_check(bool force) {
    if (options_.watch_ppid <= 0) return;
    double t = now_s();
    if (!force && t - last_orphan_check_ <= options_.orphan_interval_s) return;
    last_orphan_check_ = t;
    if (long(getppid()) != options_.watch_ppid) {
        state_.log.debug("exiting orphan KivReport server process " + std::to_string(long(getpid())));
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

void Serving::serve(const ServeOptions &opts, const std::function<void(int)> &on_bound) {
    options_ = opts;
    last_orphan_check_ = now_s();
    http::Options h;
    h.host = opts.host;
    h.port = opts.port;
    h.max_body = opts.limits.max_body;
    h.max_headers = opts.max_headers;
    h.timeout_s = opts.timeout_s;
    h.host_lock = opts.host_lock;
    // An interrupt is the loop's to handle: it is looked for before every request, so one that
    // came while the loop waited never fails the next request that runs code of the interpreter,
    // and it ends the loop.
    std::exception_ptr interrupt;
    http::Server *running = nullptr;
    auto interrupted = [&] {
        if (!interrupt && opts.check_interrupt) {
            try {
                opts.check_interrupt();
            } catch (...) {
                interrupt = std::current_exception();
                if (running) running->stop();
            }
        }
        return bool(interrupt);
    };
    http::Server server(
        h,
        [this, &interrupted](std::string_view method, std::string_view path, std::string_view body) {
            if (method != "POST") return http::Reply{501, "Unsupported method", "text/plain"};
            if (path != "/RPC2") return http::Reply{404, "Not Found", "text/plain"};
            if (interrupted()) return http::Reply{503, "Server interrupted", "text/plain"};
            // The answer is written straight into the connection's replies: a large one is never
            // copied. Only `this` is captured, so making the writer allocates nothing.
            request_body_ = body;
            http::Reply r{200, {}, "text/xml"};
            r.write_body = [this](std::string &out) { dispatcher_.dispatch_into(out, request_body_, options_.limits); };
            return r;
        },
        // After the requests of a round and before their replies: their trace is on disk first.
        [this, &interrupted] {
            orphan_check();
            log::flush_pending();
            interrupted();
        });
    running = &server;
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
    if (interrupt) std::rethrow_exception(interrupt);
}

void Serving::stop() {
    if (server_) server_->stop();
}

}  // namespace kiv::server
