// The tree of client processes and their context stacks. Only the serving thread touches it, one
// request at a time; every walk is iterative, so a long chain of clients cannot overflow the stack.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "server/context.h"
#include "value/value.h"

namespace kiv::server {

/// A writer of printed diagnostics (the verbose client tree, `print_client_tree`, refused pushes).
using Output = std::function<void(std::string_view)>;
/// Where printed diagnostics go unless a tree has an `out` of its own: the process's standard
/// output by default. A host runtime installs its own stream (the interpreter's `sys.stdout`, so
/// that the lines are redirectable and in order with its prints); an empty writer restores the
/// default. Set once at start-up, before any serving thread runs.
void set_default_output(Output out);

/// One registered client, identified by (host, pid) exactly as received. Owns its children; the
/// parent link is a back pointer. Contexts are references into the report tree, never owned here.
class ClientNode : public Object {
public:
    ClientNode(Value host, Value pid, ClientNode *parent = nullptr)
        : host(std::move(host)), pid(std::move(pid)), parent(parent) {}

    Value host, pid;
    ClientNode *parent = nullptr;
    /// The stack of open contexts (top = back), held as a list object so that Python callers get
    /// a live view of the node's own stack, not a copy.
    Ref<List> contexts{new List()};
    std::vector<Value> &ctx_stack() { return contexts->items; }
    const std::vector<Value> &ctx_stack() const { return contexts->items; }
    bool terminated = false;
    std::vector<Ref<ClientNode>> children;

    bool is(const Value &h, const Value &p) const;
    void set_parent(ClientNode *node) { parent = node; }
    /// Sets the child's parent to this node and appends it (no check for a child already present).
    void add_child(Ref<ClientNode> child);
    /// Appends `ctx` unless terminated; a terminated node prints a line through `out` (the default
    /// output when empty) and keeps its stack.
    void add_ctx(Value ctx, const Output &out = {});
    /// Own top, else the nearest ancestor's top, else none.
    Value cur_ctx() const;
    /// Removes and returns the top, or none for an empty stack.
    Value pop_ctx();
    /// `Client (host, pid, stack [ctx, ...])`.
    std::string repr() const;
    /// One line per node of the subtree (pre-order, one tab per depth); `recursive` false: this line only.
    std::string tree_text(int level = 0, bool recursive = true) const;
};

/// The lazy termination sequence of a node: pairs (node, top context), descendants first, each
/// stack from the top down; a node is marked terminated once the consumer asks past its last pair.
class TerminateSequence {
public:
    explicit TerminateSequence(Ref<ClientNode> node, bool with_children = true);
    /// The next pair, or nullopt at the end. Nothing runs before the first call.
    std::optional<std::pair<Ref<ClientNode>, Value>> next();

private:
    struct Frame {
        Ref<ClientNode> node;
        size_t child = 0;
        bool children_done = false;
        bool pending = false;
        Value handed;  ///< the context handed out last for this node
    };
    std::vector<Frame> frames_;
};

class ClientsTree {
public:
    explicit ClientsTree(bool verbose = false) : verbose(verbose) {}

    Ref<ClientNode> root;
    size_t size = 0;
    bool verbose = false;
    /// Where this tree prints; the default output when empty.
    Output out;

    std::string text() const;
    size_t get_num_ctxs() const;
    static size_t num_ctxs(const ClientNode &node);
    /// Called with a node that a registration replaces, once the registration is known to succeed
    /// and before the node leaves the tree (its identity still finds it).
    using Replacing = std::function<void(ClientNode &)>;
    /// Registers (host, pid) under (parenthost, parentpid); see the re-registration rules in the source.
    Ref<ClientNode> add_client(const Value &host, const Value &pid, const Value &parenthost, const Value &parentpid,
                               const Replacing &replacing = {});
    ClientNode *find_client(const Value &host, const Value &pid) const;
    static ClientNode *find_in(ClientNode *cur, const Value &host, const Value &pid);
    /// The client's current context. Throws UnknownClientError for an unknown or terminated client.
    Value get_client_ctx(const Value &host, const Value &pid) const;
    void push_client_ctx(const Value &host, const Value &pid, Value ctx);
    Value pop_client_ctx(const Value &host, const Value &pid);
    /// Pops `ctx` from the nearest stack, the client's own or an ancestor's, whose top it is; false if none.
    bool pop_found_ctx(const Value &host, const Value &pid, const Value &ctx);
    TerminateSequence terminate_client(const Value &host, const Value &pid);
    bool is_empty() const { return size == 0; }

    void print() const;

private:
    ClientNode *live_node(const Value &host, const Value &pid) const;
    log::Logger log_{"tavrin.kivreport.kivrunner"};
};

/// Identity comparison of host or pid values: same kind and equal, no conversion ("1" is not 1).
bool same_identity_value(const Value &a, const Value &b);

}  // namespace kiv::server
