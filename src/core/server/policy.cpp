// The invalid-request policy with its lenient repair, and the forced closing of open contexts.
#include "server/policy.h"

#include <cctype>
#include <initializer_list>

#include "errors/errors.h"
#include "errors/interrupt.h"
#include "errors/pytexts.h"
#include "server/dispatch.h"
#include "server/request.h"

namespace kiv::server {

namespace {

// A request that does not fit the current context is turned into a message here and then,
// depending on the mode, refused with an error or repaired. Strict mode throws, after closing the
// client's contexts if a start or stop was at fault; lenient mode repairs only unexpected stops,
// by closing contexts from the innermost outward. Forced closing sends ordinary stop requests
// through calls_, chosen by kind in stop_ctx and by tag in close_down_to. Those calls are what
// change the context stacks, so the loops read the current context again after each one instead of
// trusting an earlier value.
constexpr std::string_view kTypeNames[] = {
    "invalid_stop_request", "invalid_start_request",  "duplicate_id",      "no_initinfo",
    "no_runinfo",           "duplicate_infrahandler", "invalid_operation",
};

// Same order as kTypeNames.
constexpr std::string_view kTemplates[] = {
    "INVALID_STOP_REQUEST. Received stop request for %s in a %s context.",
    "INVALID_START_REQUEST. Cannot start %s context inside %s.",
    "DUPLICATE_ID. A %s with ID %s already exists in %s. Attributes of the existing one will be updated.",
    "NO_INITINFO. The current context %s does not have initinfo section.",
    "NO_RUNINFO. The current context %s does not have runinfo section.",
    "DUPLICATE_INFRAHANDLER. A(n) %s InfraHandlerSection named '%s' already exists in %s. ",
    "INVALID_OPERATION. Cannot '%s' in %s.",
};
// This catches a missing entry but not a swapped one. RequestType values are used directly as
// indexes into both tables, so a new type must take the same position in the enum, the names and
// the templates.
static_assert(std::size(kTemplates) == std::size(kTypeNames) && std::size(kTypeNames) == kRequestTypes);

/// Fills the `%s` places of a template in order (the templates hold no other `%`).
std::string fill(std::string_view tpl, std::initializer_list<std::string> values) {
    std::string out;
    auto v = values.begin();
    for (size_t i = 0; i < tpl.size(); ++i) {
        // A `%s` with no value left is copied as it stands, and surplus values are dropped.
        // Inserted text goes straight to the output and is not scanned again, so a `%s` inside a
        // value does no harm. "Cannot '%s' in %s." with "a" and "b" gives "Cannot 'a' in b."
        if (tpl[i] == '%' && i + 1 < tpl.size() && tpl[i + 1] == 's' && v != values.end()) {
            out += *v++;
            ++i;
        } else {
            out += tpl[i];
        }
    }
    return out;
}

Received received_of(const Value &ctx) {
    Received r;
    bool exact = true;
    r.kind = context_kind(ctx, &exact);
    // A none context leaves element unset, because depth() reports 0, meaning no context, only
    // when there is no element.
    if (!ctx.is_none()) r.element = ctx;
    return r;
}

Value forced_result() {
    Value d = Value::dict();
    d.as_dict().set("mode", "auto");
    d.as_dict().set("value", "errored");
    return d;
}

Value identity_dict(const Value &host, const Value &pid) {
    Value d = Value::dict();
    d.as_dict().set("clienthost", host);
    d.as_dict().set("pid", pid);
    return d;
}

}  // namespace

// The match is exact, including case, and the position in the table becomes the enum value; an
// unknown name gives nullopt.
std::optional<RequestType> request_type_of(std::string_view name) {
    for (size_t i = 0; i < std::size(kTypeNames); ++i)
        if (kTypeNames[i] == name) return RequestType(i);
    return std::nullopt;
}

std::string_view request_type_name(RequestType type) { return kTypeNames[size_t(type)]; }
std::string_view error_template(RequestType type) { return kTemplates[size_t(type)]; }

// The most specific source wins: the actual element, then a text supplied for display, then the
// name of the kind.
std::string Received::text() const {
    if (element) return element->str();
    if (!shown.empty()) return shown;
    return kind_class_text(kind);
}

// Smaller depths lie further out. 0 means no context, even if shown holds a text, and -1 marks an
// element whose kind is not exact, which is_ancestor and is_descendant then refuse to order.
int Received::depth() const {
    if (kind == CtxKind::None && !element) return 0;
    if (element) {
        bool exact = true;
        CtxKind k = context_kind(*element, &exact);
        return exact ? kind_depth(k) : -1;
    }
    return kind_depth(kind);
}

// ---------------------------------------------------------------------------------------------
// Invalid-request policy

std::string Policy::error_msg(RequestType type, const InvalidRequest &r, bool log_error) {
    // Reports a missing field under its request key. key_error must not return, since the optional
    // is dereferenced right after it; the result refers into r and is not a copy.
    auto need = [](const auto &opt, const char *key) -> const auto & {
        if (!opt) key_error(key);
        return *opt;
    };
    Value host = r.clienthost.value_or(Value()), pid = r.pid.value_or(Value());
    // Kept as a lambda so that the client's context is looked up only for the types whose message
    // names it.
    auto current = [&] { return state_.clients.get_client_ctx(host, pid).str(); };
    std::string_view tpl = error_template(type);
    std::string msg;
    switch (type) {
    case RequestType::InvalidStopRequest:
    case RequestType::InvalidStartRequest:
        msg = fill(tpl, {need(r.received, "received_ctx").text(), need(r.cur_ctx, "cur_ctx").str()});
        break;
    case RequestType::DuplicateId: {
        const Received &rc = need(r.received, "received_ctx");
        // Same order of preference as Received::text(), but the last resort is kind_class_name
        // instead of kind_class_text.
        std::string kind = rc.element          ? rc.element->str()
                           : !rc.shown.empty() ? rc.shown
                                               : std::string(kind_class_name(rc.kind));
        std::string id = need(r.id, "id").str();
        msg = fill(tpl, {kind, id, current()});
        break;
    }
    case RequestType::NoInitinfo:
    case RequestType::NoRunInfo: msg = fill(tpl, {current()}); break;
    case RequestType::DuplicateInfrahandler: {
        std::string tag = need(r.tag, "tag").str(), name = need(r.name, "name").str();
        msg = fill(tpl, {tag, name, current()});
        break;
    }
    case RequestType::InvalidOperation:
        msg = fill(tpl, {need(r.operation, "operation").str(), need(r.cur_ctx, "cur_ctx").str()});
        break;
    }
    if (log_error) state_.log.warning(msg);
    return msg;
}

void Policy::handle_invalid_request(RequestType type, const InvalidRequest &r) {
    // Built before anything is closed, so that cur_ctx is described as the request met it. A field
    // the message needs but the request lacks raises here in both modes.
    std::string msg = error_msg(type, r);
    bool start_or_stop = type == RequestType::InvalidStartRequest || type == RequestType::InvalidStopRequest;
    if (state_.strictness == Mode::Strict) {
        if (!r.clienthost) key_error("clienthost");
        if (!r.pid) key_error("pid");
        // Only a wrong start or stop costs the client its open contexts; the other types throw and
        // leave them open.
        if (start_or_stop) stop_client(*r.clienthost, *r.pid);
        throw ServerError(FaultCode::InvalidOperationError,
                          faultmsg::invalid_operation(r.clienthost->str(), r.pid->str(), msg));
    }
    // In lenient mode the other types end with the message and the caller carries on.
    // Dereferencing received is sound here because error_msg has already required it for this
    // type.
    if (type == RequestType::InvalidStopRequest) {
        if (!r.clienthost) key_error("clienthost");
        if (!r.pid) key_error("pid");
        handle_unexpected_stop(*r.clienthost, *r.pid, *r.received);
    }
}

// No context at all counts as the ancestor of everything, including another absent context.
// Otherwise both depths must be known and differ: 1 against 3 is true, while 3 against 3 or -1
// against 3 is false.
bool Policy::is_ancestor(const Received *a, const Received *b) {
    if (!a || a->depth() == 0) return true;
    if (!b || b->depth() == 0) return false;
    int da = a->depth(), db = b->depth();
    return da > 0 && db > 0 && da < db;
}

// Mirrors is_ancestor, except that two absent contexts are ancestors and not descendants of each
// other. For equal or unknown depths both functions return false, so callers need a third branch.
bool Policy::is_descendant(const Received *a, const Received *b) {
    if (!a || a->depth() == 0) return false;
    if (!b || b->depth() == 0) return true;
    int da = a->depth(), db = b->depth();
    return da > 0 && db > 0 && da > db;
}

bool Policy::is_leaf_ctx(const Value &ctx) { return is_leaf_kind(context_kind(ctx)); }

// Closes inward contexts until the one named by the request is current, then closes that too. With
// received at depth 1 and non-leaf contexts open at depths 1, 2 and 3, the loop stops 3 and 2, and
// the call after the loop stops 1.
void Policy::handle_unexpected_stop(const Value &host, const Value &pid, const Received &received,
                                    std::optional<Value> cur_opt) {
    Value cur = cur_opt ? *cur_opt : state_.clients.get_client_ctx(host, pid);
    Received rc = received_of(cur);
    if (is_ancestor(&received, &rc)) {
        bool stuck = false;
        // A leaf is stopped even when received is not further out than it. If received has depth 0
        // the first condition stays true, so the loop ends only once a stop leaves the current
        // context unchanged.
        while (is_ancestor(&received, &rc) || is_leaf_ctx(cur)) {
            stop_ctx(cur, host, pid);
            Value next = state_.clients.get_client_ctx(host, pid);
            // A stop that left the current context as it was (one inherited from an ancestor's
            // stack) would repeat for ever: the context has had its stop, the repair ends here.
            if (same_context(next, cur)) {
                stuck = true;
                break;
            }
            cur = next;
            rc = received_of(cur);
        }
        if (!stuck) stop_ctx(cur, host, pid);
    } else if (is_descendant(&received, &rc)) {
        // The request names something deeper than what is open, so there is nothing to close and
        // only the message is produced.
        InvalidRequest again;
        again.received = received;
        again.cur_ctx = cur;
        again.clienthost = host;
        again.pid = pid;
        error_msg(RequestType::InvalidStopRequest, again);
    } else {
        // Reached when the depths are equal or one of them is unknown; no context is stopped.
        state_.log.warning("Could not determine the relationship between " + received.text() + " and " + cur.str());
    }
}

void Policy::set_mode(const Value &mode) {
    // Mirrors the error Python gives for calling lower() on None.
    if (mode.is_none()) throw RemoteError("AttributeError", pytext::no_attribute("NoneType", "lower"));
    std::string lower = mode.as_text();
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII.
    for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Any text other than "lenient", in whatever case, selects strict, so a misspelt mode is not
    // reported.
    state_.strictness = lower == "lenient" ? Mode::Lenient : Mode::Strict;
}

// ---------------------------------------------------------------------------------------------
// Forced closing

void Policy::stop_ctx(const Value &ctx, const Value &host, const Value &pid) {
    // Stop request of each kind, by instance; steps get theirs too, so no step is left running.
    std::optional<StopRequest> req = stop_request_of(context_kind(ctx));
    // A kind without a stop request is skipped silently, so callers cannot tell from the return
    // whether anything was stopped.
    if (!req) return;
    if (req->positional) calls_.call(req->method, {host, pid});
    else calls_.call(req->method, {identity_dict(host, pid)});
}

void Policy::stop_client(const Value &host, const Value &pid) {
    TerminateSequence seq = state_.clients.terminate_client(host, pid);
    while (auto pair = seq.next()) {
        auto &[node, ctx] = *pair;
        try {
            // The request carries the identity of the node that owns the context, since the
            // sequence also covers descendants of the client named in the call.
            stop_ctx(ctx, node->host, node->pid);
        } catch (const std::exception &e) {
            // One context that will not stop must not keep the others open; the sequence drops it.
            before_going_on();
            state_.log.error("Could not stop " + ctx.str() + " of " + node->repr() + ": " + e.what());
        }
    }
}

// Stops the child's current context again and again until it is the same as cur, and returns the
// context reached. With A, B and C open and cur being A, it closes C, then B, and returns A. A
// result other than cur tells the caller that closing got stuck; a none cur asks for everything to
// be closed.
Value Policy::close_down_to(ClientNode &child, const Value &cur) {
    Value values = identity_dict(child.host, child.pid);
    values.as_dict().set("result", forced_result());
    Value child_ctx = child.cur_ctx();
    while (!same_context(child_ctx, cur)) {
        std::string tag = context_tag(child_ctx);
        try {
            // Stop request by tag, so that sections of every tag are covered.
            std::optional<StopRequest> req = stop_request_of_tag(tag);
            if (!req) key_error(tag);
            // These requests take their result through a separate set_result call beforehand, so
            // "result" is removed from the stop's own arguments and put back for the next context.
            if (req->result_first) {
                Value v = values;
                calls_.call("set_result", {v});
                values.as_dict().erase("result");
                Value copy = Value::dict();
                copy.as_dict() = values.as_dict();
                calls_.call(req->method, {copy});
                values.as_dict().set("result", forced_result());
            } else {
                // The callee gets a dict of its own, so keys it adds or removes do not show up in
                // values, which is reused in later rounds.
                Value copy = Value::dict();
                copy.as_dict() = values.as_dict();
                calls_.call(req->method, {copy});
            }
        } catch (const std::exception &e) {
            before_going_on();
            state_.log.error("Could not close " + child_ctx.str() + " of " + child.repr() + ": " + e.what());
            // The exception may have struck after "result" was erased, so it is restored before
            // the next round.
            values.as_dict().set("result", forced_result());
        }
        Value next = child.cur_ctx();
        if (same_context(next, child_ctx)) {
            // The stop did not take it off the stack: take it off, so closing goes on.
            if (!child.ctx_stack().empty() && same_context(child.ctx_stack().back(), child_ctx))
                child.ctx_stack().pop_back();
            else break;
            next = child.cur_ctx();
        }
        child_ctx = next;
    }
    return child_ctx;
}

void Policy::stop_open_contexts() {
    if (!state_.clients.root) throw RemoteError("AttributeError", pytext::no_attribute("NoneType", "cur_ctx"));
    // Each stop runs Python code (log lines, handlers, text forms) that may register clients again
    // and so take nodes out of the tree: the walk holds every node it is at, and reads a node's
    // children by index, checked against their number at each step.
    struct Level {
        Ref<ClientNode> node;
        // The context that the node's children are to be brought down to.
        Value cur;
        size_t next = 0;
    };
    Ref<ClientNode> root = state_.clients.root;
    std::vector<Level> todo;
    // The root's own contexts stay open; its current one is the target for its children.
    todo.push_back({root, root->cur_ctx()});
    while (!todo.empty()) {
        Level &lv = todo.back();
        if (lv.next >= lv.node->children.size()) {
            todo.pop_back();
            continue;
        }
        Ref<ClientNode> child = lv.node->children[lv.next++];
        Value cur = lv.cur;
        Value child_ctx = close_down_to(*child, cur);
        // Goes deeper only if the child really reached the target, so the descendants of a stuck
        // child are left alone.
        if (same_context(child_ctx, cur) && !child->children.empty()) todo.push_back({child, child_ctx});
    }
}

void Policy::close_replaced(ClientNode &old) {
    // Its process is gone: what it left open is closed as errored, as for a child left open.
    if (old.ctx_stack().empty()) return;
    // The stop requests may drop other references to the node, so this one keeps it alive until
    // closing is done.
    Ref<ClientNode> keep(&old);
    // Without a parent the target is none, so everything the node had open is closed.
    close_down_to(*keep, keep->parent() ? keep->parent()->cur_ctx() : Value());
}

}  // namespace kiv::server
