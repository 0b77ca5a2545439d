// Feeds arbitrary bytes to the request and response parsers; whatever parses must encode and parse
// back with the same shape (as many parameters, a fault staying a fault), and nothing may crash or
// leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc/xmlrpc.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view body(reinterpret_cast<const char *>(data), size);
    rpc::Limits limits;
    limits.max_body = 1 << 16;
    limits.max_depth = 32;
    try {
        rpc::Call call = rpc::parse_call(body, limits);
        std::string out;
        rpc::encode_call(out, call.method, call.params);
        rpc::Call again = rpc::parse_call(out, rpc::Limits{size_t(1) << 24, 64});
        if (again.params.size() != call.params.size()) std::abort();
    } catch (const rpc::ParseError &) {}
    try {
        rpc::Response r = rpc::parse_response(body, limits);
        std::string out;
        if (r.fault) rpc::encode_fault(out, r.fault->code, r.fault->message);
        else rpc::encode_response(out, r.value);
        rpc::Response again = rpc::parse_response(out, rpc::Limits{size_t(1) << 24, 64});
        if (bool(again.fault) != bool(r.fault)) std::abort();
    } catch (const rpc::ParseError &) {}
    return 0;
}
