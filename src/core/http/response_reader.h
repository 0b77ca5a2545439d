// The client's side of one HTTP/1.1 connection without its socket: response bytes in, whole
// responses out, one at a time and in order.
#pragma once
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv::http {

struct Response {
    int status = 0;
    std::string body;
    bool keep_alive = true;  ///< the server takes further requests on this connection
};

/// The bytes are not an HTTP response, or the body is beyond the cap.
class ResponseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ResponseReader {
public:
    explicit ResponseReader(size_t max_body);
    ~ResponseReader();
    ResponseReader(const ResponseReader &) = delete;
    ResponseReader &operator=(const ResponseReader &) = delete;

    /// Parses from `data` up to the end of the first complete response and returns the number of
    /// bytes taken; the rest belongs to the responses after it. Interim (1xx) responses are
    /// skipped. Throws ResponseError.
    size_t feed(std::string_view data);
    /// The connection ended: completes a response whose body runs to the end. Throws ResponseError
    /// when a response was cut short.
    void finish();
    /// A whole response is waiting in take().
    bool ready() const { return ready_; }
    /// Part of a response has been read.
    bool started() const { return started_; }
    /// The waiting response; the reader goes on with the next one.
    Response take();
    /// Forgets everything read, for a new connection.
    void reset();

private:
    struct Parser;
    friend struct Parser;
    size_t max_body_;
    std::unique_ptr<Parser> parser_;
    Response current_;
    bool ready_ = false, started_ = false, too_large_ = false;
};

}  // namespace kiv::http
