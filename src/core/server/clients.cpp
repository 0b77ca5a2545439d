#include "server/clients.h"

#include <cstdio>
#include <vector>

#include "errors/errors.h"

namespace kiv::server {

namespace {

void print_stdout(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

Output &default_output() {
    static Output out;
    return out;
}

/// Writes through `out` when set, else through the default output.
void emit(const Output &out, std::string_view s) {
    if (out) out(s);
    else if (const Output &d = default_output()) d(s);
    else print_stdout(s);
}

[[noreturn]] void unknown_client(const Value &host, const Value &pid) {
    throw ServerError(FaultCode::UnknownClientError, faultmsg::unknown_client(host.str(), pid.str()));
}

bool in_subtree(const ClientNode *node, const ClientNode *top) {
    for (const ClientNode *n = node; n; n = n->parent())
        if (n == top) return true;
    return false;
}

[[noreturn]] void refuse_link(const ClientNode &child, const ClientNode &parent, const char *why) {
    throw RemoteError("ValueError", child.repr() + " cannot be placed under " + parent.repr() + ": " + why);
}

}  // namespace

void set_default_output(Output out) { default_output() = std::move(out); }

bool same_identity_value(const Value &a, const Value &b) {
    if (a.kind() != b.kind()) return false;
    return a.equals(b);
}

bool ClientNode::is(const Value &h, const Value &p) const {
    return same_identity_value(host, h) && same_identity_value(pid, p);
}

ClientNode::ClientNode(Value host, Value pid, ClientNode *parent) : host(std::move(host)), pid(std::move(pid)) {
    if (parent) set_parent(parent);
}

namespace {
/// The nodes that the destructors running on this thread let go of, while the outermost of them
/// frees them one after another; null when no node is being destroyed.
thread_local std::vector<Ref<ClientNode>> *t_dropped = nullptr;
}  // namespace

ClientNode::~ClientNode() {
    // The children that outlive this node (held elsewhere) lose their link to it.
    for (Ref<ClientNode> &c : children)
        if (c->parent_ == this) c->parent_ = nullptr;
    // A node freed here would free the nodes it holds in turn, its children and a parent that does
    // not list it, each inside the one before: a chain of clients as long as a run makes would
    // overflow the stack. They go to the outermost destructor of this thread, which frees them in a loop.
    std::vector<Ref<ClientNode>> dropped;
    std::vector<Ref<ClientNode>> &to = t_dropped ? *t_dropped : dropped;
    for (Ref<ClientNode> &c : children) to.push_back(std::move(c));
    if (unlisted_parent_) to.push_back(std::move(unlisted_parent_));
    if (t_dropped) return;
    t_dropped = &dropped;
    while (!dropped.empty()) {
        Ref<ClientNode> next = std::move(dropped.back());
        dropped.pop_back();
        next = Ref<ClientNode>();  // may run this destructor again, which appends to `dropped`
    }
    t_dropped = nullptr;
}

void ClientNode::check_parent(const ClientNode *parent) const {
    // The tree's own walks and every ancestor chain must end: no node under itself.
    if (in_subtree(parent, this)) refuse_link(*this, *parent, "the tree would hold a cycle");
    // A parent that lists this node owns it: a second one would hold it twice.
    if (parent_ && parent_ != parent && !unlisted_parent_) refuse_link(*this, *parent, "it is a child of another node");
}

void ClientNode::set_parent(ClientNode *node) {
    check_parent(node);
    if (node == parent_) return;
    // Not listed by `node`: the link holds it, so it never names a node that has gone.
    unlisted_parent_ = Ref<ClientNode>(node);
    parent_ = node;
}

void ClientNode::add_child(Ref<ClientNode> child) {
    child->check_parent(this);
    children.push_back(child);
    child->parent_ = this;
    child->unlisted_parent_ = Ref<ClientNode>();  // listed now: this node owns it, not the reverse
}

void ClientNode::remove_child(const ClientNode *child) {
    Ref<ClientNode> keep(const_cast<ClientNode *>(child));
    std::erase_if(children, [&](const Ref<ClientNode> &c) { return c.get() == child; });
    if (keep->parent_ == this && !keep->unlisted_parent_) keep->parent_ = nullptr;
}

void ClientNode::move_children_to(ClientNode &to) {
    std::vector<Ref<ClientNode>> moving = std::move(children);
    children.clear();
    for (Ref<ClientNode> &c : moving) {
        if (c->parent_ == this) c->parent_ = nullptr;
        to.add_child(std::move(c));
    }
}

void ClientNode::add_ctx(Value ctx, const Output &out) {
    if (terminated) {
        emit(out, "This client is terminated. Can't add ctx\n");
        return;
    }
    ctx_stack().push_back(std::move(ctx));
}

Value ClientNode::cur_ctx() const {
    for (const ClientNode *n = this; n; n = n->parent())
        if (!n->ctx_stack().empty()) return n->ctx_stack().back();
    return Value();
}

Value ClientNode::pop_ctx() {
    if (ctx_stack().empty()) return Value();
    Value v = std::move(ctx_stack().back());
    ctx_stack().pop_back();
    return v;
}

std::string ClientNode::repr() const {
    std::string out = "Client (";
    host.append_str(out);
    out += ", ";
    pid.append_str(out);
    out += ", stack [";
    // A context's text form may run code that changes the stack: each is copied first, and the
    // stack is read again at each step.
    const Ref<List> stack = contexts;
    for (size_t i = 0; i < stack->items.size(); ++i) {
        if (i) out += ", ";
        const Value ctx = stack->items[i];
        out += context_text(ctx);
    }
    out += "])";
    return out;
}

std::string ClientNode::tree_text(int level, bool recursive) const {
    // A node's text form runs the contexts' text forms, whose code may register a client again and
    // so take nodes out of the tree: the walk holds every node it will visit, and reads a node's
    // children once its own line is written.
    std::string out;
    std::vector<std::pair<Ref<ClientNode>, int>> todo;
    todo.emplace_back(Ref<ClientNode>(const_cast<ClientNode *>(this)), level);
    while (!todo.empty()) {
        auto [n, depth] = std::move(todo.back());
        todo.pop_back();
        out.append(size_t(depth), '\t');
        out += n->repr();
        out += '\n';
        if (n.get() == this && !recursive) break;
        for (size_t i = n->children.size(); i-- > 0;) todo.emplace_back(n->children[i], depth + 1);
    }
    return out;
}

TerminateSequence::TerminateSequence(Ref<ClientNode> node, bool with_children) {
    frames_.push_back(Frame{std::move(node)});
    frames_.back().children_done = !with_children;
}

std::optional<std::pair<Ref<ClientNode>, Value>> TerminateSequence::next() {
    while (!frames_.empty()) {
        Frame &f = frames_.back();
        ClientNode &n = *f.node;
        if (f.pending) {
            // The consumer has handled the pair: the context leaves the stack if its stop left it there.
            if (!n.ctx_stack().empty() && same_context(n.ctx_stack().back(), f.handed)) n.ctx_stack().pop_back();
            f.pending = false;
        }
        if (!f.children_done) {
            if (f.child < n.children.size()) {
                Ref<ClientNode> c = n.children[f.child++];
                frames_.push_back(Frame{std::move(c)});
                continue;
            }
            f.children_done = true;
        }
        if (!n.ctx_stack().empty()) {
            f.handed = held_context(n.ctx_stack().back());
            f.pending = true;
            return std::make_pair(f.node, f.handed);
        }
        n.terminated = true;
        frames_.pop_back();
    }
    return std::nullopt;
}

void TerminateSequence::clear() {
    std::vector<Frame> gone;
    gone.swap(frames_);  // released once the sequence is empty: a node's release may reach it again
}

std::string ClientsTree::text() const { return root ? root->tree_text() : "Empty ClientsTree"; }

void ClientsTree::print() const { emit(out, text() + "\n"); }

size_t ClientsTree::num_ctxs(const ClientNode &node) {
    // Runs no Python code: plain pointers are safe here.
    size_t total = 0;
    std::vector<const ClientNode *> todo{&node};
    while (!todo.empty()) {
        const ClientNode *n = todo.back();
        todo.pop_back();
        total += n->ctx_stack().size();
        for (auto &c : n->children) todo.push_back(c.get());
    }
    return total;
}

size_t ClientsTree::get_num_ctxs() const { return root ? num_ctxs(*root) : 0; }

Held<ClientNode> ClientsTree::find_in(ClientNode *cur, const Value &host, const Value &pid) {
    // An identity's comparison may run Python code that changes the tree: every node to visit is held.
    std::vector<Ref<ClientNode>> todo{Ref<ClientNode>(cur)};
    while (!todo.empty()) {
        Ref<ClientNode> n = std::move(todo.back());
        todo.pop_back();
        if (n->is(host, pid)) return Held<ClientNode>(std::move(n));
        for (size_t i = n->children.size(); i-- > 0;) todo.push_back(n->children[i]);
    }
    return nullptr;
}

Held<ClientNode> ClientsTree::find_client(const Value &host, const Value &pid) const {
    return root ? find_in(const_cast<ClientNode *>(root.get()), host, pid) : nullptr;
}

// Registration. A known identity that is live under the parent it names is returned unchanged. One
// that is terminated, or registered under another parent, belongs to an earlier process that had the
// same pid (pids are reused): it is replaced by a fresh node under the named parent, and the old
// node's children move to the fresh node so that they stay reachable. A parent inside the old
// node's own subtree would make a cycle and is refused like an unknown parent. `replacing` sees the
// old node first, while it is still in the tree, so that its open contexts can be closed.
Ref<ClientNode> ClientsTree::add_client(const Value &host, const Value &pid, const Value &parenthost,
                                        const Value &parentpid, const Replacing &replacing) {
    // The look-ups (a foreign identity's equality), the log line and `replacing` run Python code. A
    // registration from inside that code would change the tree under this one, which holds the nodes
    // it found and changes the tree after the code ran: it is refused, as long as this one changes
    // the tree. The tree printed at the end is walked as any other.
    if (registering_)
        throw RemoteError("RuntimeError", "a client cannot register while another registration is in progress");
    Ref<ClientNode> node;
    bool changed = false;
    {
        registering_ = true;
        struct Reset {
            bool &flag;
            ~Reset() { flag = false; }
        } reset{registering_};
        node = register_node(host, pid, parenthost, parentpid, replacing, changed);
    }
    if (changed && verbose) print();
    return node;
}

Ref<ClientNode> ClientsTree::register_node(const Value &host, const Value &pid, const Value &parenthost,
                                           const Value &parentpid, const Replacing &replacing, bool &changed) {
    Ref<ClientNode> fresh(new ClientNode(host, pid));
    changed = true;
    if (!root) {
        root = fresh;
        ++size;
        return fresh;
    }
    auto unknown_parent = [&] {
        return ServerError(FaultCode::UnknownParentClientError,
                           faultmsg::unknown_parent_client(host.str(), pid.str(), parenthost.str(), parentpid.str()));
    };
    Held<ClientNode> found = find_client(host, pid);
    Ref<ClientNode> old(found.get());
    if (old && old == root) {
        changed = old->terminated;
        if (!old->terminated) return old;
        log_.info(old->repr() + " re-registered after termination; replaced by a fresh node");
        if (replacing) replacing(*old);
        old->move_children_to(*fresh);
        root = fresh;
        return fresh;
    }
    Held<ClientNode> found_parent = find_client(parenthost, parentpid);
    Ref<ClientNode> parent(found_parent.get());
    if (old) {
        changed = old->terminated || old->parent() != parent.get();
        if (!changed) return old;
        if (!parent || in_subtree(parent.get(), old.get())) throw unknown_parent();
        log_.info(old->repr() +
                  (old->terminated ? " re-registered after termination" : " re-registered under another parent") +
                  "; replaced by a fresh node");
        if (replacing) replacing(*old);
        // The code that ran may have placed nodes elsewhere (`add_child`): the parent is checked again.
        if (in_subtree(parent.get(), old.get())) throw unknown_parent();
        if (ClientNode *was = old->parent()) was->remove_child(old.get());
        old->move_children_to(*fresh);
        parent->add_child(fresh);
        return fresh;
    }
    if (!parent) throw unknown_parent();
    parent->add_child(fresh);
    ++size;
    return fresh;
}

Held<ClientNode> ClientsTree::live_node(const Value &host, const Value &pid) const {
    Held<ClientNode> n = find_client(host, pid);
    if (!n || n->terminated) unknown_client(host, pid);
    return n;
}

Value ClientsTree::get_client_ctx(const Value &host, const Value &pid) const {
    Held<ClientNode> n = live_node(host, pid);
    return n->cur_ctx();
}

void ClientsTree::push_client_ctx(const Value &host, const Value &pid, Value ctx) {
    Held<ClientNode> n = live_node(host, pid);
    n->add_ctx(std::move(ctx), out);
    if (verbose) print();
}

Value ClientsTree::pop_client_ctx(const Value &host, const Value &pid) {
    Held<ClientNode> n = live_node(host, pid);
    Value v = n->pop_ctx();
    if (verbose) print();
    return v;
}

bool ClientsTree::pop_found_ctx(const Value &host, const Value &pid, const Value &ctx) {
    Held<ClientNode> node = live_node(host, pid);
    for (ClientNode *n = node.get(); n; n = n->parent()) {
        if (n->ctx_stack().empty()) continue;
        if (!same_context(n->ctx_stack().back(), ctx)) return false;
        n->ctx_stack().pop_back();
        if (verbose) print();
        return true;
    }
    return false;
}

TerminateSequence ClientsTree::terminate_client(const Value &host, const Value &pid) {
    Held<ClientNode> n = live_node(host, pid);
    return TerminateSequence(Ref<ClientNode>(n.get()));
}

}  // namespace kiv::server
