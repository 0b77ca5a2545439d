// A single-threaded HTTP/1.1 server over libevent's evhttp: one request handled at a time, in the
// order the loop sees them, with keep-alive, TCP_NODELAY, timeouts and size caps on every connection.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::http {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;                    ///< 0: the system chooses
    size_t max_body = 32u << 20;     ///< larger bodies are answered 413 before the handler runs
    size_t max_headers = 64u << 10;  ///< larger header blocks are refused by evhttp
    int timeout_s = 60;              ///< read and write timeout of every connection
    double tick_s = 0.5;             ///< period of the idle hook
};

struct Reply {
    int status = 200;
    std::string body;
    const char *content_type = "text/xml";
};

/// Handler contract: called once per complete request, returns exactly one reply; never throws
/// (an exception escaping it is answered with 500 and the loop goes on).
using Handler = std::function<Reply(std::string_view method, std::string_view path, std::string_view body)>;
/// Called after every request and on every tick of an idle loop.
using Hook = std::function<void()>;

/// Error binding or listening; `what()` names the address.
class BindError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Server {
public:
    Server(Options opts, Handler handler, Hook after_each);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /// Binds and listens; returns the bound port. Throws BindError.
    int bind();
    /// Serves until `stop()`; returns then.
    void run();
    /// Ends `run()` after the current callback; callable from a handler or hook.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::http
