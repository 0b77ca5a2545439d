#include "server/context.h"

#include "element/symbol.h"

namespace kiv::server {

namespace {

ContextPort *g_port = nullptr;

struct KindInfo {
    std::string_view name, module;
};
constexpr KindInfo kKinds[] = {
    {"None", ""},
    {"TestSuite", "tavrin.kivreport.testsuite"},
    {"JobRun", "tavrin.kivreport.testsuite.jobrun"},
    {"TestScript", "tavrin.kivreport.testscript"},
    {"TestOutcome", "tavrin.kivreport.testscript.testoutcome"},
    {"SubTestOutcome", "tavrin.kivreport.testscript.subtestoutcome"},
    {"TestSegment", "tavrin.kivreport.testscript.testsegment"},
    {"CommonSubSegment", "tavrin.kivreport.testscript.commonsubsegment"},
    {"TestStage", "tavrin.kivreport.testscript.teststage"},
    {"KivHandler", "tavrin.kivreport.handlers"},
    {"InfraHandlerSection", "tavrin.kivreport.handlers"},
    {"Clean", "tavrin.kivreport.clean"},
    {"object", "builtins"},
};

}  // namespace

std::string_view kind_class_name(CtxKind k) { return kKinds[size_t(k)].name; }
std::string_view kind_module(CtxKind k) { return kKinds[size_t(k)].module; }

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
    if (k <= CtxKind::CommonSubSegment) return int(k);
    return -1;
}

bool is_leaf_kind(CtxKind k) {
    return k == CtxKind::KivHandler || k == CtxKind::InfraHandlerSection || k == CtxKind::Clean;
}

void set_context_port(ContextPort *port) { g_port = port; }

namespace {

/// Kind of a native element by its classes: the nearest class whose name and module are a kind's.
CtxKind kind_by_class(const Element &e, bool *exact) {
    bool first = true;
    for (const ClassInfo *ci = &e.info(); ci; ci = ci->base, first = false)
        for (int k = int(CtxKind::TestSuite); k < int(CtxKind::Other); ++k)
            if (kKinds[k].name == ci->name && kKinds[k].module == ci->module) {
                if (exact) *exact = first;
                return CtxKind(k);
            }
    return CtxKind::Other;
}

}  // namespace

CtxKind context_kind(const Value &ctx, bool *exact) {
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
        return kind_by_class(*e, exact);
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

bool same_context(const Value &a, const Value &b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Kind::None: return true;
    case Kind::Element: return a.as_element() == b.as_element();
    case Kind::Foreign: return &a.as_foreign() == &b.as_foreign() || (g_port && g_port->same(a, b));
    default: return a.equals(b);
    }
}

std::string context_text(const Value &ctx) { return ctx.repr(); }

}  // namespace kiv::server
