#include "server/context.h"

#include "element/symbol.h"

namespace kiv::server {

namespace {

ContextPort *g_port = nullptr;

/// The class that declares kind `k` in its spec, or null.
const ClassSpec *class_of_kind(CtxKind k) {
    for (const ClassSpec *s : class_specs())
        if (s->context.kind == k) return s;
    return nullptr;
}

/// The context traits of kind `k`, as its class declares them, or null.
const ContextTraits *traits_of(CtxKind k) {
    if (const ClassSpec *s = class_of_kind(k)) return &s->context;
    return nullptr;
}

}  // namespace

std::string_view kind_class_name(CtxKind k) {
    // Tested before the scan, because a class that is no context carries kind None in its spec and
    // would match.
    if (k == CtxKind::None) return "None";
    if (const ClassSpec *s = class_of_kind(k)) return s->name;
    return "object";
}

std::string_view kind_module(CtxKind k) {
    if (const ClassSpec *s = class_of_kind(k)) return s->module;
    return k == CtxKind::None ? "" : "builtins";
}

CtxKind kind_of_class_name(std::string_view name) {
    // Relies on the context kinds being numbered without gaps from TestSuite up to Other; "None"
    // lies outside the range and so gives Other.
    for (int k = int(CtxKind::TestSuite); k < int(CtxKind::Other); ++k)
        if (kind_class_name(CtxKind(k)) == name) return CtxKind(k);
    return CtxKind::Other;
}

std::string kind_class_text(CtxKind k) {
    if (k == CtxKind::None) return "None";
    std::string out = "<class '";
    out += kind_module(k);
    out += '.';
    out += kind_class_name(k);
    out += "'>";
    return out;
}

int kind_depth(CtxKind k) {
    // The depth is the enumerator's own number, so reordering the kinds up to CommonSubSegment
    // changes the hierarchy.
    if (k <= CtxKind::CommonSubSegment) return int(k);
    return -1;
}

bool is_leaf_kind(CtxKind k) {
    return k == CtxKind::KivHandler || k == CtxKind::InfraHandlerSection || k == CtxKind::Clean;
}

void set_context_port(ContextPort *port) { g_port = port; }

namespace {

/// Kind of a native element: the nearest class of its class chain that declares a kind.
CtxKind kind_by_spec(const Element &e, bool *exact) {
    // The walk goes from the element's own class to its bases: a class two levels below the
    // declaring one gets that kind with `exact` false.
    for (const ClassSpec *c = &e.class_spec(); c; c = c->base)
        if (c->context.kind != CtxKind::None) {
            if (exact) *exact = c == &e.class_spec();
            return c->context.kind;
        }
    return CtxKind::Other;
}

}  // namespace

CtxKind context_kind(const Value &ctx, bool *exact) {
    // Set up front, so the paths that never touch `exact` again, such as a none value, report
    // true.
    if (exact) *exact = true;
    if (ctx.is_none()) return CtxKind::None;
    if (ctx.is_element()) {
        const Element *e = ctx.as_element();
        if (auto *c = dynamic_cast<const ContextElement *>(e)) {
            if (exact) *exact = c->exact_kind();
            return c->context_kind();
        }
        // An element made from a Python class may be a subclass that only Python knows.
        if (e->self_py() && g_port) return g_port->kind(ctx, exact);
        return kind_by_spec(*e, exact);
    }
    if (ctx.kind() == Kind::Foreign && g_port) return g_port->kind(ctx, exact);
    return CtxKind::Other;
}

std::string context_tag(const Value &ctx) {
    if (ctx.is_element()) {
        if (auto *c = dynamic_cast<const ContextElement *>(ctx.as_element())) return c->context_tag();
        const Value &tag = ctx.as_element()->get(sym::tag);
        return tag.is_none() ? std::string() : tag.str();
    }
    if (ctx.kind() == Kind::Foreign && g_port) return g_port->tag(ctx);
    return {};
}

Value held_context(const Value &ctx) { return ctx.kind() == Kind::Foreign && g_port ? g_port->own_copy(ctx) : ctx; }

bool same_context(const Value &a, const Value &b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Kind::None: return true;
    case Kind::Element: return a.as_element() == b.as_element();
    // Two foreign values may wrap one object, so differing addresses are settled by the port.
    case Kind::Foreign: return &a.as_foreign() == &b.as_foreign() || (g_port && g_port->same(a, b));
    default: return a.equals(b);
    }
}

std::string context_text(const Value &ctx) { return ctx.repr(); }

std::optional<StopRequest> stop_request_of(CtxKind k) {
    const ContextTraits *t = traits_of(k);
    // An empty method name marks a kind without a stop request.
    if (!t || t->stop.method.empty()) return std::nullopt;
    return t->stop;
}

std::optional<StopRequest> stop_request_of_tag(std::string_view tag) {
    auto in = [&](const ContextTraits &t) -> std::optional<StopRequest> {
        for (const auto &[tg, req] : t.stop_by_tag)
            if (tg == tag) return req;
        return std::nullopt;
    };
    // If two context classes list the same tag, the earlier in spec order wins.
    for (const ClassSpec *s : class_specs())
        if (s->context.kind != CtxKind::None)
            if (auto r = in(s->context)) return r;
    return std::nullopt;
}

}  // namespace kiv::server
