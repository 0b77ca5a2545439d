// Feeds arbitrary bytes, as a connection would deliver them, to the server's whole request path:
// the HTTP request stream, then parsing, argument checks, dispatch, the client tree and the
// policy. The first byte sets how the rest is cut into reads. Every request the stream completes
// must get exactly one well-formed HTTP reply, in order; every 200 reply must be an XML-RPC
// response a client can read; and the server object must stay usable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_stream.h"
#include "http/response_reader.h"
#include "rpc/xmlrpc.h"
#include "server/runner.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static server::Runner *runner = [] {
        auto *r = new server::Runner(false);
        r->out = [](std::string_view) {};
        return r;
    }();
    if (size == 0) return 0;
    size_t piece = data[0] ? data[0] : size;  // 0: the whole input in one read
    std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);

    rpc::Limits limits;
    limits.max_body = 1 << 16;
    limits.max_depth = 32;
    // The same routing as the server's: POST on /RPC2 only.
    http::Handler handler = [&](std::string_view method, std::string_view target, std::string_view body) {
        if (method != "POST") return http::Reply{501, "Unsupported method", "text/plain"};
        if (target != "/RPC2") return http::Reply{404, "Not Found", "text/plain"};
        return http::Reply{200, runner->dispatch(body, limits), "text/xml"};
    };
    http::RequestStream stream(http::StreamLimits{limits.max_body, 4096}, handler);
    for (size_t at = 0; at < input.size() && !stream.closing(); at += piece) stream.feed(input.substr(at, piece));

    http::ResponseReader reader(size_t(1) << 24);
    std::string_view out = stream.out();
    uint64_t replies = 0;
    try {
        while (!out.empty()) {
            out.remove_prefix(reader.feed(out));
            if (!reader.ready()) {
                if (reader.started()) std::abort();  // a reply cut short
                break;  // only an interim answer to a request still coming
            }
            http::Response r = reader.take();
            ++replies;
            if (r.status == 200) rpc::parse_response(r.body, rpc::Limits{size_t(1) << 24, 256});
        }
    } catch (const std::exception &) {
        std::abort();  // the server answered something a client cannot read
    }
    if (replies != stream.answered()) std::abort();
    return 0;
}
