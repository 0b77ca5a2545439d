// The server's side of one HTTP/1.1 connection without its socket: bytes in, replies out, in the
// order the requests came. The event loop owns the socket and moves bytes; fuzz targets and tests
// drive a stream directly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::http {

struct Reply {
    int status = 200;
    std::string body;
    const char *content_type = "text/xml";
    /// When set, writes the body itself at the end of the text it is given (the connection's
    /// buffer of replies) in place of `body`, so that a large body is never copied; it is called
    /// once, before the next request is read, while the request's body is still valid. What it
    /// throws is answered with 500 and nothing of what it wrote is sent (an interrupt then ends the
    /// server, see `RequestStream::interrupt`).
    std::function<void(std::string &)> write_body;
};

/// Handler contract: called once per complete request, returns exactly one reply. `target` is the
/// request target exactly as sent (a query stays on it); `body` is the decoded body. An exception
/// escaping it is answered with 500 and the connection goes on; an interrupt ends the connection and
/// the server once the reply is out.
using Handler = std::function<Reply(std::string_view method, std::string_view target, std::string_view body)>;

/// Size caps of one request.
struct StreamLimits {
    size_t max_body = 32u << 20;  ///< larger bodies (after decoding) are answered 413
    /// A larger head is answered 413: the request line and the header lines with their line ends and
    /// the empty line that ends them, every byte before the body (empty lines before the request line
    /// are not part of it).
    size_t max_headers = 64u << 10;
};

/// One connection's requests. Not thread-safe; the handler is called from `feed` only.
class RequestStream {
public:
    /// `handler` is referenced, not copied: it must outlive the stream.
    RequestStream(const StreamLimits &limits, const Handler &handler);
    ~RequestStream();
    RequestStream(const RequestStream &) = delete;
    RequestStream &operator=(const RequestStream &) = delete;

    /// Parses `data` and returns how much of it was taken. Every request it completes is handed
    /// to the handler at once and its reply appended to out(), in order. Once out() holds
    /// `kOutHighWater` bytes it stops after the current request: the owner writes the replies,
    /// then feeds the rest. A malformed or refused request is answered with its error status and
    /// closes the stream: the rest of the input is taken and ignored.
    size_t feed(std::string_view data);
    /// Replies waiting beyond this make the stream stop taking requests.
    static constexpr size_t kOutHighWater = 256u << 10;
    /// Answers a request cut short by the read timeout (408) if one had begun; closes the stream.
    void time_out();
    /// Replies waiting to be written; the owner erases what it has written.
    std::string &out() { return out_; }
    /// No more input is parsed: the connection ends once out() is written.
    bool closing() const { return closing_; }
    /// Part of a request has arrived and the request is not complete.
    bool mid_request() const { return started_; }
    /// Requests answered so far (error replies included).
    uint64_t answered() const { return answered_; }
    /// An interrupt that the handler or a reply's writer met: its request was answered 500 and the
    /// stream closes; the owner ends with it. Kept rather than thrown, as `feed` runs inside the
    /// event loop, which nothing may leave through.
    const std::exception_ptr &interrupt() const { return interrupt_; }

private:
    struct Parser;
    friend struct Parser;
    void answer();
    void refuse(int status);
    void append_reply(int status, std::string_view body, const char *content_type, bool keep_alive, bool head);
    /// Appends the head of a reply; with `length` null, a Content-Length field of blanks that
    /// `fill_length` fills once the body is written. Returns where the field's value starts.
    size_t append_head(int status, const char *content_type, bool keep_alive, const size_t *length);
    void fill_length(size_t field, size_t length);

    const StreamLimits limits_;
    const Handler &handler_;
    std::unique_ptr<Parser> parser_;
    std::string out_;
    std::string target_, body_, decoded_, field_, encoding_;
    size_t header_bytes_ = 0;  ///< the request's head so far: every byte from its request line on
    const char *head_mark_ = nullptr;  ///< in the bytes being parsed, where the head's count has reached
    bool in_head_ = false;  ///< the request line has begun and the head is not complete
    int refused_ = 0;  // status chosen by a parser callback that stopped the request
    enum class Field : uint8_t { Other, Encoding, Expect } field_kind_ = Field::Other;
    bool expect_continue_ = false;
    bool started_ = false, ready_ = false, closing_ = false, paused_ = false;
    uint64_t answered_ = 0;
    std::exception_ptr interrupt_;
};

/// Reason phrase of a status code the server sends.
std::string_view reason_phrase(int status);

}  // namespace kiv::http
