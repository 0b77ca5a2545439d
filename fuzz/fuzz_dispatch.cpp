// Feeds arbitrary request bodies to the server's whole request path (parsing, argument checks,
// dispatch, the client tree and the policy): every body must get one well-formed response, a
// result or a fault, and the server object must stay usable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc/xmlrpc.h"
#include "server/runner.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static server::Runner *runner = [] {
        auto *r = new server::Runner(false);
        r->out = [](std::string_view) {};
        return r;
    }();
    std::string_view body(reinterpret_cast<const char *>(data), size);
    rpc::Limits limits;
    limits.max_body = 1 << 16;
    limits.max_depth = 32;
    std::string reply = runner->dispatch(body, limits);
    try {
        rpc::parse_response(reply, rpc::Limits{size_t(1) << 24, 256});
    } catch (const rpc::ParseError &) {
        std::abort();  // the server answered something a client cannot read
    }
    return 0;
}
