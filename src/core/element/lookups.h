// Look-ups that operations of several element classes share.
#pragma once
#include <initializer_list>
#include <string_view>

#include "element/element.h"

namespace kiv {

/// Finds, among the elements of list fields `lists`, one with that tag and that `name`.
Element *find_handler(const Element &owner, std::initializer_list<Sym> lists, std::string_view tag,
                      std::string_view name);
/// First element of the list field `list` of `owner` whose field `key` holds the text `id`.
Element *find_by(const Element &owner, Sym list, Sym key, std::string_view id);
/// An operation's argument as an id to look up: a text; any other value matches only the empty text.
inline std::string_view lookup_text(const Value &v) {
    return v.is_text() ? std::string_view(v.as_text()) : std::string_view();
}

}  // namespace kiv
