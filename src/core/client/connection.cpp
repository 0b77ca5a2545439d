#include "client/connection.h"

#include <curl/curl.h>
#include <unistd.h>

#include <mutex>

namespace kiv::client {

namespace {

std::once_flag g_curl_init;

size_t collect(char *data, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// Responses may hold whole reports; generous caps still bound a hostile or broken peer.
const rpc::Limits kResponseLimits{size_t(512) << 20, 1024};

}  // namespace

Connection::Connection(std::string host, std::string port) : url_("http://" + host + ":" + port + "/RPC2") {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Connection::~Connection() {
    // A forked child must not close what the parent still uses; the parent's handle is left alone.
    if (curl_ && owner_ == getpid()) {
        curl_easy_cleanup(static_cast<CURL *>(curl_));
        curl_slist_free_all(static_cast<curl_slist *>(headers_));
    }
}

void *Connection::handle() {
    if (curl_ && owner_ == getpid()) return curl_;
    CURL *c = curl_easy_init();
    if (!c) throw TransportError(TransportError::Kind::Connect, "cannot create an HTTP handle");
    curl_slist *h = nullptr;
    h = curl_slist_append(h, "Content-Type: text/xml");
    h = curl_slist_append(h, "Expect:");  // no 100-continue round trip on larger bodies
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kivreport-client");
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // A report request may legitimately run for minutes; a connection silent for ten is dead.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 600L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response_);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_ = c;
    headers_ = h;
    owner_ = getpid();
    return c;
}

rpc::Response Connection::call(std::string_view method, const std::vector<Value> &params) {
    std::string body;
    rpc::encode_call(body, method, params);
    return post(std::move(body));
}

rpc::Response Connection::post(std::string body) {
    CURL *c = static_cast<CURL *>(handle());
    request_ = std::move(body);
    response_.clear();
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request_.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request_.size()));
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        auto kind = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_OPERATION_TIMEDOUT
                        ? TransportError::Kind::Connect
                        : TransportError::Kind::Transfer;
        throw TransportError(kind, std::string(curl_easy_strerror(rc)) + " (" + url_ + ")");
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        throw TransportError(TransportError::Kind::HttpStatus, url_ + ": HTTP status " + std::to_string(status),
                             status);
    try {
        return rpc::parse_response(response_, kResponseLimits);
    } catch (const rpc::ParseError &e) {
        throw TransportError(TransportError::Kind::Protocol, std::string("bad XML-RPC response: ") + e.what());
    }
}

}  // namespace kiv::client
