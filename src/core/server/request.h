// What every request handler reads first: its keys, as the interpreter would read them (a missing
// key is its KeyError), and the caller's identity.
#pragma once

#include <string>
#include <string_view>

#include "element/element.h"
#include "errors/errors.h"
#include "errors/pytexts.h"
#include "value/value.h"

namespace kiv::server {

/// Fails the request the way a missing dictionary key fails in the interpreter.
[[noreturn]] inline void key_error(std::string_view key) { throw RemoteError("KeyError", pytext::missing_key(key)); }

/// The value of `key`; a missing key is a KeyError.
inline const Value &need(const Dict &kw, std::string_view key) {
    const Value *v = kw.find(key);
    if (!v) key_error(key);
    return *v;
}

/// The caller's identity, as the request gives it.
struct Who {
    Value host, pid;
};
inline Who who_of(const Dict &kw) { return {need(kw, "clienthost"), need(kw, "pid")}; }

/// The element a value refers to, or null.
inline Element *elem(const Value &v) { return v.is_element() ? v.as_element() : nullptr; }
/// The element in a value that goes at the end of the statement (an operation's answer), held: code
/// that ran inside the operation may have dropped every other hold on it.
inline Held<Element> elem(const Value &&v) { return v.is_element() ? v.as_element() : nullptr; }

}  // namespace kiv::server
