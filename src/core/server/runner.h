// The report server object: one server state and the services over it (clients and contexts,
// policy and forced closing, switches, dispatch and serving), with the remote methods of the areas
// it was built with. Runs in one thread; one request at a time.
#pragma once
#include <functional>
#include <string_view>
#include <vector>

#include "server/dispatch.h"
#include "server/lifecycle.h"
#include "server/policy.h"
#include "server/serving.h"
#include "server/state.h"
#include "server/switches.h"

namespace kiv::server {

class Runner {
public:
    /// A server answering the methods of `areas` (every area by default). A name that two tables
    /// share throws std::logic_error.
    explicit Runner(bool verbose = false, const std::vector<const MethodTable *> &areas = default_areas());
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    ServerState state;
    /// Clients and their context stacks (part of the state).
    ClientsTree &clients;
    /// The registry of methods, calls by name, XML-RPC requests.
    Dispatcher dispatcher;
    /// The invalid-request policy and forced closing.
    Policy policy;
    /// The run-wide switches and limits.
    Switches switches;
    /// The serve loop.
    Serving serving;
    /// Where verbose and diagnostic printing goes (standard output when empty).
    std::function<void(std::string_view)> &out;

    /// Calls a registered method by name, in-process (no refusal of internal names).
    Value call(std::string_view name, Params params) { return dispatcher.call(name, std::move(params)); }
    /// Handles one XML-RPC request body; returns the response document (a result or a fault).
    std::string dispatch(std::string_view body, const rpc::Limits &limits = {}) {
        return dispatcher.dispatch(body, limits);
    }
};

}  // namespace kiv::server
