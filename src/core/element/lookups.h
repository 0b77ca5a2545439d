// Look-ups that operations of several element classes share.
#pragma once
#include <initializer_list>
#include <string_view>

#include "element/element.h"

namespace kiv {

/// Finds, among the elements of list fields `lists`, one with that tag and that `name`. An element's
/// tag may come from code of its class, which may change the lists: each list and item is held
/// while it is asked, and the answer holds what it found.
Held<Element> find_handler(const Element &owner, std::initializer_list<Sym> lists, std::string_view tag,
                           std::string_view name);
/// An operation's argument as an id to look up: a text; any other value matches only the empty text.
inline std::string_view lookup_text(const Value &v) {
    return v.is_text() ? std::string_view(v.as_text()) : std::string_view();
}

}  // namespace kiv
