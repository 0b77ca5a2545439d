#include "server/clients.h"

#include <cstdio>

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
    for (const ClientNode *n = node; n; n = n->parent)
        if (n == top) return true;
    return false;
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

void ClientNode::add_child(Ref<ClientNode> child) {
    child->set_parent(this);
    children.push_back(std::move(child));
}

void ClientNode::add_ctx(Value ctx, const Output &out) {
    if (terminated) {
        emit(out, "This client is terminated. Can't add ctx\n");
        return;
    }
    ctx_stack().push_back(std::move(ctx));
}

Value ClientNode::cur_ctx() const {
    for (const ClientNode *n = this; n; n = n->parent)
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
    for (size_t i = 0; i < ctx_stack().size(); ++i) {
        if (i) out += ", ";
        out += context_text(ctx_stack()[i]);
    }
    out += "])";
    return out;
}

std::string ClientNode::tree_text(int level, bool recursive) const {
    std::string out;
    std::vector<std::pair<const ClientNode *, int>> todo{{this, level}};
    while (!todo.empty()) {
        auto [n, depth] = todo.back();
        todo.pop_back();
        out.append(size_t(depth), '\t');
        out += n->repr();
        out += '\n';
        if (n == this && !recursive) break;
        for (size_t i = n->children.size(); i-- > 0;) todo.push_back({n->children[i].get(), depth + 1});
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
            f.handed = n.ctx_stack().back();
            f.pending = true;
            return std::make_pair(f.node, f.handed);
        }
        n.terminated = true;
        frames_.pop_back();
    }
    return std::nullopt;
}

std::string ClientsTree::text() const { return root ? root->tree_text() : "Empty ClientsTree"; }

void ClientsTree::print() const { emit(out, text() + "\n"); }

size_t ClientsTree::num_ctxs(const ClientNode &node) {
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

ClientNode *ClientsTree::find_in(ClientNode *cur, const Value &host, const Value &pid) {
    std::vector<ClientNode *> todo{cur};
    while (!todo.empty()) {
        ClientNode *n = todo.back();
        todo.pop_back();
        if (n->is(host, pid)) return n;
        for (size_t i = n->children.size(); i-- > 0;) todo.push_back(n->children[i].get());
    }
    return nullptr;
}

ClientNode *ClientsTree::find_client(const Value &host, const Value &pid) const {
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
    Ref<ClientNode> fresh(new ClientNode(host, pid));
    if (!root) {
        root = fresh;
        ++size;
        if (verbose) print();
        return fresh;
    }
    auto unknown_parent = [&] {
        return ServerError(FaultCode::UnknownParentClientError,
                           faultmsg::unknown_parent_client(host.str(), pid.str(), parenthost.str(), parentpid.str()));
    };
    ClientNode *old = find_client(host, pid);
    if (old && old == root.get()) {
        if (!old->terminated) return Ref<ClientNode>(old);
        log_.info(old->repr() + " re-registered after termination; replaced by a fresh node");
        if (replacing) replacing(*old);
        for (auto &c : old->children) fresh->add_child(c);
        root = fresh;
        if (verbose) print();
        return fresh;
    }
    ClientNode *parent = find_client(parenthost, parentpid);
    if (old) {
        if (!old->terminated && old->parent == parent) return Ref<ClientNode>(old);
        if (!parent || in_subtree(parent, old)) throw unknown_parent();
        log_.info(old->repr() +
                  (old->terminated ? " re-registered after termination" : " re-registered under another parent") +
                  "; replaced by a fresh node");
        Ref<ClientNode> keep(old);
        if (replacing) replacing(*old);
        auto &siblings = old->parent->children;
        for (size_t i = 0; i < siblings.size(); ++i)
            if (siblings[i].get() == old) {
                siblings.erase(siblings.begin() + ptrdiff_t(i));
                break;
            }
        for (auto &c : keep->children) fresh->add_child(c);
        keep->children.clear();
        parent->add_child(fresh);
        if (verbose) print();
        return fresh;
    }
    if (!parent) throw unknown_parent();
    parent->add_child(fresh);
    ++size;
    if (verbose) print();
    return fresh;
}

ClientNode *ClientsTree::live_node(const Value &host, const Value &pid) const {
    ClientNode *n = find_client(host, pid);
    if (!n || n->terminated) unknown_client(host, pid);
    return n;
}

Value ClientsTree::get_client_ctx(const Value &host, const Value &pid) const { return live_node(host, pid)->cur_ctx(); }

void ClientsTree::push_client_ctx(const Value &host, const Value &pid, Value ctx) {
    live_node(host, pid)->add_ctx(std::move(ctx), out);
    if (verbose) print();
}

Value ClientsTree::pop_client_ctx(const Value &host, const Value &pid) {
    Value v = live_node(host, pid)->pop_ctx();
    if (verbose) print();
    return v;
}

bool ClientsTree::pop_found_ctx(const Value &host, const Value &pid, const Value &ctx) {
    for (ClientNode *n = live_node(host, pid); n; n = n->parent) {
        if (n->ctx_stack().empty()) continue;
        if (!same_context(n->ctx_stack().back(), ctx)) return false;
        n->ctx_stack().pop_back();
        if (verbose) print();
        return true;
    }
    return false;
}

TerminateSequence ClientsTree::terminate_client(const Value &host, const Value &pid) {
    return TerminateSequence(Ref<ClientNode>(live_node(host, pid)));
}

}  // namespace kiv::server
