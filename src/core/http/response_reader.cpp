/*
 * Turns the bytes of a connection into whole HTTP responses, one at a time, with a cap on the
 * body. The caller feeds bytes until a response is ready, takes it, then feeds what was left over;
 * at the end of the connection it calls finish. The parser's callbacks fill the current response
 * and set flags, which feed and finish turn into results or exceptions.
 */
#include "http/response_reader.h"

#include <llhttp.h>

namespace kiv::http {

/// The parser and its callbacks; callbacks never throw (they run inside C code).
struct ResponseReader::Parser {
    llhttp_t p;

    static ResponseReader &self(llhttp_t *p) { return *static_cast<ResponseReader *>(p->data); }

    static int on_message_begin(llhttp_t *p) {
        ResponseReader &r = self(p);
        r.started_ = true;
        r.current_.body.clear();
        return 0;
    }
    static int on_headers_complete(llhttp_t *p) {
        ResponseReader &r = self(p);
        // A declared length over the cap fails here, before memory is reserved for it.
        if ((p->flags & F_CONTENT_LENGTH) && p->content_length > r.max_body_) {
            r.too_large_ = true;
            return -1;
        }
        if (p->flags & F_CONTENT_LENGTH) r.current_.body.reserve(size_t(p->content_length));
        return 0;
    }
    static int on_body(llhttp_t *p, const char *at, size_t n) {
        ResponseReader &r = self(p);
        // Chunked bodies and those without a length are capped here: with a cap of 10 and 6 bytes
        // held, a piece of 5 is refused, one of 4 fits.
        if (r.current_.body.size() + n > r.max_body_) {
            r.too_large_ = true;
            return HPE_USER;
        }
        r.current_.body.append(at, n);
        return 0;
    }
    static int on_message_complete(llhttp_t *p) {
        ResponseReader &r = self(p);
        if (p->status_code < 200) {  // interim: the real response follows
            r.started_ = false;
            return 0;
        }
        r.current_.status = p->status_code;
        r.current_.keep_alive = llhttp_should_keep_alive(p);
        r.ready_ = true;
        return HPE_PAUSED;
    }

    static const llhttp_settings_t *settings() {
        static const llhttp_settings_t s = [] {
            llhttp_settings_t st;
            llhttp_settings_init(&st);
            st.on_message_begin = on_message_begin;
            st.on_headers_complete = on_headers_complete;
            st.on_body = on_body;
            st.on_message_complete = on_message_complete;
            return st;
        }();
        return &s;
    }
};

ResponseReader::ResponseReader(size_t max_body) : max_body_(max_body), parser_(std::make_unique<Parser>()) { reset(); }

ResponseReader::~ResponseReader() = default;

void ResponseReader::reset() {
    llhttp_init(&parser_->p, HTTP_RESPONSE, Parser::settings());
    parser_->p.data = this;
    current_ = Response{};
    ready_ = started_ = too_large_ = false;
}

size_t ResponseReader::feed(std::string_view data) {
    if (ready_ || data.empty()) return 0;
    llhttp_t *p = &parser_->p;
    llhttp_errno_t err = llhttp_execute(p, data.data(), data.size());
    if (err == HPE_OK) return data.size();
    if (err == HPE_PAUSED) {
        // Without this the next call would stop at once with the same pause. If a response ends at
        // byte 80 of 120, 80 is returned and the caller feeds the other 40 after take.
        llhttp_resume(p);
        const char *pos = llhttp_get_error_pos(p);
        return pos ? size_t(pos - data.data()) : data.size();
    }
    if (too_large_) throw ResponseError("response body too large");
    throw ResponseError(std::string("malformed HTTP response: ") + llhttp_errno_name(err));
}

void ResponseReader::finish() {
    if (ready_) return;
    // A body with neither length nor chunks ends with the connection: the parser then completes
    // the message here, which sets ready_.
    llhttp_errno_t err = llhttp_finish(&parser_->p);
    if (ready_) return;
    if (err != HPE_OK && err != HPE_PAUSED) throw ResponseError("response cut short by the end of the connection");
    if (started_) throw ResponseError("response cut short by the end of the connection");
}

Response ResponseReader::take() {
    Response r = std::move(current_);
    // Moving leaves the old status and keep_alive behind; this restores the defaults.
    current_ = Response{};
    ready_ = started_ = false;
    return r;
}

}  // namespace kiv::http
