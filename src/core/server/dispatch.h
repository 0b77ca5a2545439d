// Dispatch: the server object's registry of remote methods, calls by name (traced where the row
// says so) and the answer to one XML-RPC request body.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>

#include "rpc/xmlrpc.h"
#include "server/registry.h"

namespace kiv::server {

class Dispatcher {
public:
    /// Handlers run on `server`, which owns this dispatcher.
    explicit Dispatcher(Runner &server) : server_(server) {}

    /// The methods this server answers; filled from the areas' tables before serving.
    Registry methods;
    /// The object's text form in call traces.
    std::string self_repr = "<tavrin.kivreport.kivrunner.KivRunner object>";

    /// Calls a registered method by name, in-process (no refusal of internal names). `named`
    /// holds keyword arguments of a call from Python.
    Value call(std::string_view name, Params params, const Named *named = nullptr);
    /// As `call`, on the caller's own values: what the method writes into a request dictionary
    /// (its presets, a lower-cased result) stays in `params`, also when it fails.
    Value call_in_place(std::string_view name, Params &params, const Named *named = nullptr);
    /// Calls `row` with the call's values: checks, handler, trace.
    Value invoke(const MethodRow &row, Params &params, const Named *named = nullptr);
    /// Handles one XML-RPC request body; returns the response document (a result or a fault).
    std::string dispatch(std::string_view body, const rpc::Limits &limits = {});
    /// The same, appending the response document to `out`: a method that streams its answer
    /// writes it there as it walks, so the answer is never held but as the reply.
    void dispatch_into(std::string &out, std::string_view body, const rpc::Limits &limits = {});

private:
    /// `invoke` under the hiding scope its caller made for the call's values; `plain` when the trace
    /// hides nothing in them.
    Value invoke_hiding(const MethodRow &row, Params &params, const Named *named, bool plain);

    Runner &server_;
    /// Size of the last answer of each method that streams its answer.
    std::unordered_map<const MethodRow *, size_t> streamed_sizes_;
};

/// The text of an argument list as the call trace writes it, with secret values hidden; `plain`
/// when the caller knows that there are none (`log::secret_values` said so).
std::string trace_arguments(const std::string &self_repr, const Params &params, const Named *named = nullptr,
                            bool plain = false);

}  // namespace kiv::server
