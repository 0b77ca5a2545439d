// What the server needs of a context (a started element on a client's stack), kept narrow so the
// server works with the element model's classes and with stand-ins alike.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "element/element.h"
#include "value/value.h"

namespace kiv::server {

/// Kinds of context; a context class names its kind in its spec (`ClassSpec::context`).
using kiv::CtxKind;
using kiv::StopRequest;

/// Class name of a kind, as the kinds print in the policy's messages.
std::string_view kind_class_name(CtxKind k);
/// Module path of a kind's class (for the interpreter's text of a class).
std::string_view kind_module(CtxKind k);
/// The kind whose class has this name (the classes of the package, or stand-ins named like
/// them); Other for any other name.
CtxKind kind_of_class_name(std::string_view name);
/// The interpreter's text of the kind's class: `<class 'module.Name'>`; "None" for no kind.
std::string kind_class_text(CtxKind k);
/// Depth in the hierarchy (1 = test suite .. 7 = common subsection), 0 for no context, -1 for none.
int kind_depth(CtxKind k);
/// Handler elements, handler sections and clean sections: stand in several kinds, never parents.
bool is_leaf_kind(CtxKind k);

/// Implemented by stand-ins for contexts (tests); a declared element class gives its kind in its spec.
class ContextElement {
public:
    virtual ~ContextElement() = default;
    /// The kind by class, subclasses included (the instance test of the forced closing).
    virtual CtxKind context_kind() const = 0;
    /// Whether the element's class is the kind's class itself (the hierarchy test goes by equality).
    virtual bool exact_kind() const { return true; }
    /// The element's `tag` field.
    virtual std::string context_tag() const = 0;
};

/// Reads contexts that are not native elements (objects handed in by the binding layer).
class ContextPort {
public:
    virtual ~ContextPort() = default;
    virtual CtxKind kind(const Value &ctx, bool *exact) const = 0;
    virtual std::string tag(const Value &ctx) const = 0;
    /// Whether two foreign values are the same object.
    virtual bool same(const Value &a, const Value &b) const = 0;
    /// A foreign value of the same object as `ctx` that holds it by a reference of its own.
    virtual Value own_copy(const Value &ctx) const { return ctx; }
};

/// Installs the port for foreign contexts (not owned; null: foreign values are of kind Other).
void set_context_port(ContextPort *port);

/// Kind of a context value (none for a none value). `exact` tells whether the class is the kind's own.
CtxKind context_kind(const Value &ctx, bool *exact = nullptr);
/// Tag of a context value; empty when it has none.
std::string context_tag(const Value &ctx);
/// Identity of two context values (the same object), as the interpreter's `is`.
bool same_context(const Value &a, const Value &b);
/// A copy of `ctx` that holds a foreign object by a reference of its own (see `ContextPort::own_copy`)
/// for a holder that keeps it beside the stack it came from: a garbage collector then finds each
/// reference to the object in one holder only, so that a ring through either is seen and freed.
Value held_context(const Value &ctx);
/// The text form of a context as the client tree and messages print it.
std::string context_text(const Value &ctx);

// --- Stop requests of the forced closing --------------------------------------------------------
// The server calls these instead of keeping tables of its own: each context class declares its stop
// requests in its spec (`ContextTraits`).

/// The stop request for a context of kind `k`; nullopt when the kind has none.
std::optional<StopRequest> stop_request_of(CtxKind k);
/// The stop request for a context with tag `tag` (closing open contexts goes by tags, so that
/// sections of every tag are covered); nullopt for a tag that no context class stops.
std::optional<StopRequest> stop_request_of_tag(std::string_view tag);

}  // namespace kiv::server
