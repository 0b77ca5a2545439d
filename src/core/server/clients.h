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
#include "value/held.h"
#include "value/value.h"

namespace kiv::server {

/// A writer of printed diagnostics (the verbose client tree, `print_client_tree`, refused pushes).
using Output = std::function<void(std::string_view)>;
/// Where printed diagnostics go unless a tree has an `out` of its own: the process's standard
/// output by default. A host runtime installs its own stream (the interpreter's `sys.stdout`, so
/// that the lines are redirectable and in order with its prints); an empty writer restores the
/// default. Set once at start-up, before any serving thread runs.
void set_default_output(Output out);

/// One registered client, identified by (host, pid) exactly as received. Contexts are references into
/// the report tree, never owned here.
///
/// The nodes stay a tree: a node has at most one parent, and no node is its own ancestor. A parent
/// owns the children it lists, and the child's link back to it is cleared when the parent goes; a
/// parent link that the parent does not back by listing the node (`set_parent` alone) owns the
/// parent instead. So a parent link never outlives the parent it names.
class ClientNode : public Object {
public:
    /// `parent`, when given, is linked as by `set_parent`.
    ClientNode(Value host, Value pid, ClientNode *parent = nullptr);
    ~ClientNode() override;
    ClientNode(const ClientNode &) = delete;
    ClientNode &operator=(const ClientNode &) = delete;

    Value host, pid;
    /// The stack of open contexts (top = back), held as a list object so that Python callers get
    /// a live view of the node's own stack, not a copy.
    Ref<List> contexts{new List()};
    std::vector<Value> &ctx_stack() { return contexts->items; }
    const std::vector<Value> &ctx_stack() const { return contexts->items; }
    bool terminated = false;
    std::vector<Ref<ClientNode>> children;

    ClientNode *parent() const { return parent_; }
    /// The parent that this node holds (one that does not list it), or null.
    const ClientNode *held_parent() const { return unlisted_parent_.get(); }
    bool is(const Value &h, const Value &p) const;
    /// Makes `node` this node's parent without listing this node among its children. Refused
    /// (ValueError, nothing changes) when it would make a cycle, or when another parent lists this node.
    void set_parent(ClientNode *node);
    /// Sets the child's parent to this node and appends it; a child listed here already is listed
    /// again. Refused (ValueError, nothing changes) when it would make a cycle, or when another
    /// parent lists the child.
    void add_child(Ref<ClientNode> child);
    /// Takes `child` out of this node's children, every time it is listed, and clears its parent link.
    void remove_child(const ClientNode *child);
    /// Moves every child of this node to `to`, in order.
    void move_children_to(ClientNode &to);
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

private:
    /// Refuses `parent` for this node (a cycle, or a node that another parent lists).
    void check_parent(const ClientNode *parent) const;

    ClientNode *parent_ = nullptr;
    /// Holds `parent_` while that parent does not list this node.
    Ref<ClientNode> unlisted_parent_;
};

/// The lazy termination sequence of a node: pairs (node, top context), descendants first, each
/// stack from the top down; a node is marked terminated once the consumer asks past its last pair.
class TerminateSequence {
public:
    explicit TerminateSequence(Ref<ClientNode> node, bool with_children = true);
    /// The next pair, or nullopt at the end. Nothing runs before the first call.
    std::optional<std::pair<Ref<ClientNode>, Value>> next();
    /// Calls `f(node, handed)` for each node that the sequence holds, with the context handed out
    /// last for it: what a garbage collector of its holder must see.
    template <class F> void for_each_held(F &&f) const {
        for (const Frame &fr : frames_) f(fr.node.get(), fr.handed);
    }
    /// Lets go of every node and context held (a collector breaking a ring); the sequence then ends.
    void clear();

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
    /// A registration that the Python code of another one (its log line, `replacing`) starts is
    /// refused with a RuntimeError: the outer one goes on with the tree as it found it.
    Ref<ClientNode> add_client(const Value &host, const Value &pid, const Value &parenthost, const Value &parentpid,
                               const Replacing &replacing = {});
    /// Look-ups compare identities, which may run Python code (a foreign value's equality): the
    /// walk holds the nodes it will visit, and the answer holds the node found.
    Held<ClientNode> find_client(const Value &host, const Value &pid) const;
    static Held<ClientNode> find_in(ClientNode *cur, const Value &host, const Value &pid);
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
    Held<ClientNode> live_node(const Value &host, const Value &pid) const;
    /// The body of `add_client`; `changed` tells whether the tree changed.
    Ref<ClientNode> register_node(const Value &host, const Value &pid, const Value &parenthost, const Value &parentpid,
                                  const Replacing &replacing, bool &changed);
    log::Logger log_{"tavrin.kivreport.kivrunner"};
    bool registering_ = false;  ///< inside the Python code of a registration
};

/// Identity comparison of host or pid values: same kind and equal, no conversion ("1" is not 1).
bool same_identity_value(const Value &a, const Value &b);

}  // namespace kiv::server
