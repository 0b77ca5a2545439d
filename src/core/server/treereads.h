// Reads of the report tree shared by the snapshot reports and the test-management records: fields
// as the Python face reads them, and the total text forms that a written value takes.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "element/element.h"
#include "value/value.h"

namespace kiv::server::reads {

/// The attribute `s` of `e` as a Python read sees it: own field, class default, or a read-only
/// attribute that the class computes; nullopt when the element has none of these.
std::optional<Value> attr(const Element &e, Sym s);
/// Whether `e` has the attribute `s` at all (a field holding none counts).
inline bool has_attr(const Element &e, Sym s) { return attr(e, s).has_value(); }
/// The element held in attribute `s`, or null (absent, none, or not an element). Held: a text form
/// read after it may run code that drops it from the tree.
Ref<Element> element_at(const Element &e, Sym s);
/// The items of the list (or tuple) in attribute `s`, held and read by position as the walk gets
/// there; none when it is absent or not a list.
HeldItems items_at(const Element &e, Sym s);
/// The attribute `s` as stored; none when absent.
Value stored(const Element &e, Sym s);
/// A chain of attributes (`initinfo.script.name`); none when a link is missing.
Value stored_path(const Element &e, std::initializer_list<Sym> path);

/// The text form of a value where text is needed: text as it is, none as empty text, anything
/// else its interpreter's text form (never fails).
std::string text_of(const Value &v);
/// `text_of` upper-cased as the package's shared upper-casing does it.
std::string upper_text(const Value &v);
/// The upper-cased value of the element's `result` record; empty text for a result never set or an
/// element without one.
std::string result_text(const Element &e);
/// White space removed at both ends (ASCII white space and the separators U+001C-U+001F).
std::string trimmed(std::string_view s);
/// The last component of a '/'-separated path (empty for a path ending in '/').
std::string file_name(std::string_view path);
/// The file name without its extension; dots that start the name do not begin an extension.
std::string stem(std::string_view path);

}  // namespace kiv::server::reads
