#include "http/request_stream.h"

#include <llhttp.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "errors/interrupt.h"
#include "http/content_coding.h"

namespace kiv::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

}  // namespace

std::string_view reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

/// The parser and its callbacks. Callbacks never throw (they run inside C code): they record what
/// they saw and stop the parser; the stream acts once llhttp_execute has returned.
struct RequestStream::Parser {
    llhttp_t p;

    static RequestStream &self(llhttp_t *p) { return *static_cast<RequestStream *>(p->data); }

    /// Counts the bytes of the request's head from the last one counted up to `end`, the end of a
    /// piece that the parser hands over: the separators, white space and line ends between two pieces
    /// count as the pieces do. Stops the request once the cap is passed.
    static int count_to(RequestStream &s, const char *end) {
        s.header_bytes_ += size_t(end - s.head_mark_);
        s.head_mark_ = end;
        if (s.header_bytes_ <= s.limits_.max_headers) return 0;
        s.refused_ = 413;
        return HPE_USER;
    }
    /// The request line's first piece: the head starts here (an empty line before it is no part of it).
    static int on_method(llhttp_t *p, const char *at, size_t n) {
        RequestStream &s = self(p);
        if (!s.in_head_) {
            s.in_head_ = true;
            s.head_mark_ = at;
        }
        return count_to(s, at + n);
    }
    static int on_version(llhttp_t *p, const char *at, size_t n) { return count_to(self(p), at + n); }

    static int on_message_begin(llhttp_t *p) {
        RequestStream &s = self(p);
        s.started_ = true;
        s.target_.clear();
        s.body_.clear();
        s.encoding_.clear();
        s.header_bytes_ = 0;
        s.in_head_ = false;
        s.expect_continue_ = false;
        return 0;
    }
    static int on_url(llhttp_t *p, const char *at, size_t n) {
        RequestStream &s = self(p);
        if (int rc = count_to(s, at + n)) return rc;
        s.target_.append(at, n);
        return 0;
    }
    static int on_header_field(llhttp_t *p, const char *at, size_t n) {
        RequestStream &s = self(p);
        if (int rc = count_to(s, at + n)) return rc;
        s.field_.append(at, n);
        return 0;
    }
    static int on_header_field_complete(llhttp_t *p) {
        RequestStream &s = self(p);
        s.field_kind_ = iequals(s.field_, "content-encoding") ? Field::Encoding
                        : iequals(s.field_, "expect")         ? Field::Expect
                                                              : Field::Other;
        s.field_.clear();
        if (s.field_kind_ == Field::Encoding && !s.encoding_.empty()) s.encoding_ += ',';  // a second line lists
        return 0;
    }
    static int on_header_value(llhttp_t *p, const char *at, size_t n) {
        RequestStream &s = self(p);
        if (int rc = count_to(s, at + n)) return rc;
        if (s.field_kind_ == Field::Encoding) s.encoding_.append(at, n);
        else if (s.field_kind_ == Field::Expect) s.field_.append(at, n);
        return 0;
    }
    static int on_header_value_complete(llhttp_t *p) {
        RequestStream &s = self(p);
        if (s.field_kind_ == Field::Expect) s.expect_continue_ = iequals(s.field_, "100-continue");
        s.field_.clear();
        s.field_kind_ = Field::Other;
        return 0;
    }
    static int on_headers_complete(llhttp_t *p) {
        RequestStream &s = self(p);
        if (p->method == HTTP_CONNECT) {
            s.refused_ = 501;
            return -1;
        }
        if ((p->flags & F_CONTENT_LENGTH) && p->content_length > s.limits_.max_body) {
            s.refused_ = 413;
            return -1;
        }
        if (p->flags & F_CONTENT_LENGTH) s.body_.reserve(size_t(p->content_length));
        bool has_body = (p->flags & F_CHUNKED) || ((p->flags & F_CONTENT_LENGTH) && p->content_length > 0);
        // A client that waits for leave to send its body gets it at once; its reply follows in order.
        if (s.expect_continue_ && has_body && p->http_major == 1 && p->http_minor >= 1)
            s.out_ += "HTTP/1.1 100 Continue\r\n\r\n";
        // The head's last line ends where the parser stops: the stream counts it there.
        return HPE_PAUSED;
    }
    static int on_body(llhttp_t *p, const char *at, size_t n) {
        RequestStream &s = self(p);
        if (s.body_.size() + n > s.limits_.max_body) {
            s.refused_ = 413;
            return HPE_USER;
        }
        s.body_.append(at, n);
        return 0;
    }
    static int on_message_complete(llhttp_t *p) {
        self(p).ready_ = true;
        return HPE_PAUSED;  // one request at a time: the stream answers it before parsing on
    }

    static const llhttp_settings_t *settings() {
        static const llhttp_settings_t s = [] {
            llhttp_settings_t st;
            llhttp_settings_init(&st);
            st.on_message_begin = on_message_begin;
            st.on_method = on_method;
            st.on_url = on_url;
            st.on_version = on_version;
            st.on_header_field = on_header_field;
            st.on_header_field_complete = on_header_field_complete;
            st.on_header_value = on_header_value;
            st.on_header_value_complete = on_header_value_complete;
            st.on_headers_complete = on_headers_complete;
            st.on_body = on_body;
            st.on_message_complete = on_message_complete;
            return st;
        }();
        return &s;
    }
};

RequestStream::RequestStream(const StreamLimits &limits, const Handler &handler)
    : limits_(limits), handler_(handler), parser_(std::make_unique<Parser>()) {
    llhttp_init(&parser_->p, HTTP_REQUEST, Parser::settings());
    parser_->p.data = this;
}

RequestStream::~RequestStream() = default;

size_t RequestStream::feed(std::string_view data) {
    llhttp_t *p = &parser_->p;
    size_t taken = 0;
    // Once a head is complete the parser goes on at once, with no byte left if need be: a request
    // without a body is complete there, and its reply is this request's, not a further one.
    bool head_done = false;
    while (!closing_ && (head_done || (taken < data.size() && out_.size() < kOutHighWater))) {
        head_done = false;
        if (paused_) {
            llhttp_resume(p);
            paused_ = false;
        }
        std::string_view rest = data.substr(taken);
        head_mark_ = rest.data();  // a head that goes on from earlier bytes goes on counting here
        llhttp_errno_t err = llhttp_execute(p, rest.data(), rest.size());
        if (err == HPE_OK) {
            // All taken; the request goes on in the next bytes. What the head has of them counts now.
            if (!in_head_ || Parser::count_to(*this, rest.data() + rest.size()) == 0) return data.size();
            refuse(413);
            break;
        }
        if (err == HPE_PAUSED && !ready_ && in_head_) {  // the head is complete
            const char *pos = llhttp_get_error_pos(p);
            taken += size_t(pos - rest.data());
            paused_ = true;
            in_head_ = false;
            if (Parser::count_to(*this, pos) != 0) refuse(413);
            head_done = true;
            continue;
        }
        if (err == HPE_PAUSED || (err == HPE_PAUSED_UPGRADE && ready_)) {
            const char *pos = llhttp_get_error_pos(p);
            taken += pos ? size_t(pos - rest.data()) : rest.size();
            paused_ = true;
            answer();
            // An upgrade is not offered: the request was answered, the connection ends.
            if (err == HPE_PAUSED_UPGRADE) closing_ = true;
            continue;
        }
        refuse(refused_ ? refused_ : 400);
    }
    return closing_ ? data.size() : taken;
}

void RequestStream::answer() {
    llhttp_t *p = &parser_->p;
    ready_ = started_ = false;
    bool keep_alive = llhttp_should_keep_alive(p);
    bool head = p->method == HTTP_HEAD;
    std::string_view body = body_;
    switch (coding_of(encoding_)) {
    case Coding::Identity: break;
    case Coding::Gzip:
        switch (gunzip(body_, limits_.max_body, decoded_)) {
        case Inflated::Ok: body = decoded_; break;
        case Inflated::TooLarge: append_reply(413, reason_phrase(413), "text/plain", keep_alive, head); return;
        case Inflated::Corrupt:
            append_reply(400, "error decoding gzip content", "text/plain", keep_alive, head);
            return;
        }
        break;
    case Coding::Unsupported: append_reply(415, "unsupported content encoding", "text/plain", keep_alive, head); return;
    }
    Reply r;
    try {
        r = handler_(llhttp_method_name(llhttp_method_t(p->method)), target_, body);
    } catch (...) {
        if (!interrupt_) interrupt_ = interrupt_to_throw_later();
        r = Reply{500, std::string(reason_phrase(500)), "text/plain"};
    }
    keep_alive = keep_alive && !interrupt_;  // an interrupt's reply is the connection's last
    if (r.write_body) {
        const size_t start = out_.size();
        const uint64_t answered = answered_;
        const bool closing = closing_;
        try {
            size_t field = append_head(r.status, r.content_type, keep_alive, nullptr);
            size_t body_start = out_.size();
            r.write_body(out_);
            fill_length(field, out_.size() - body_start);
            if (head) out_.resize(body_start);
        } catch (...) {
            out_.resize(start);
            answered_ = answered;
            closing_ = closing;
            if (!interrupt_) interrupt_ = interrupt_to_throw_later();
            append_reply(500, reason_phrase(500), "text/plain", keep_alive && !interrupt_, head);
        }
    } else {
        append_reply(r.status, r.body, r.content_type, keep_alive, head);
    }
    if (decoded_.capacity() > (size_t(1) << 20)) std::string().swap(decoded_);  // one huge body is not kept
    if (body_.capacity() > (size_t(1) << 20)) std::string().swap(body_);
}

void RequestStream::refuse(int status) {
    append_reply(status, reason_phrase(status), "text/plain", false, false);
    started_ = ready_ = false;
}

void RequestStream::time_out() {
    if (started_) refuse(408);
    closing_ = true;
}

namespace {

/// Width of a Content-Length value filled in after the body: any length of a body in memory.
constexpr size_t kLengthField = 20;

}  // namespace

size_t RequestStream::append_head(int status, const char *content_type, bool keep_alive, const size_t *length) {
    char num[24];
    out_ += "HTTP/1.1 ";
    out_.append(num, size_t(std::to_chars(num, num + sizeof num, status).ptr - num));
    out_ += ' ';
    out_ += reason_phrase(status);
    out_ += "\r\nContent-Type: ";
    out_ += content_type ? content_type : "text/plain";
    out_ += "\r\nContent-Length: ";
    const size_t field = out_.size();
    if (length) out_.append(num, size_t(std::to_chars(num, num + sizeof num, *length).ptr - num));
    else out_.append(kLengthField, ' ');
    const llhttp_t *p = &parser_->p;
    if (!keep_alive) out_ += "\r\nConnection: close";
    else if (p->http_major == 1 && p->http_minor == 0) out_ += "\r\nConnection: keep-alive";
    out_ += "\r\n\r\n";
    ++answered_;
    if (!keep_alive) closing_ = true;
    return field;
}

void RequestStream::fill_length(size_t field, size_t length) {
    // Right-aligned: the blanks before the digits are the optional white space that a field value
    // may start with.
    char num[24];
    size_t n = size_t(std::to_chars(num, num + sizeof num, length).ptr - num);
    std::memcpy(out_.data() + field + kLengthField - n, num, n);
}

void RequestStream::append_reply(int status, std::string_view body, const char *content_type, bool keep_alive,
                                 bool head) {
    size_t length = body.size();
    append_head(status, content_type, keep_alive, &length);
    if (!head) out_ += body;
}

}  // namespace kiv::http
