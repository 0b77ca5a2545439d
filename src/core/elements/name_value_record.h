// Shared steps of the two records that are a name and a value (the user field of a run-info record and
// the attribute of a test-management record): the name taken from a given `attrs`, and the element
// written with its attributes and its value as text.
#pragma once
#include "element/element.h"

namespace kiv {

/// A new `attrs` holding only `name`, with the empty text.
Value name_attrs();
/// Constructor step: the entry `name` of a dictionary given as keyword `attrs` becomes the name;
/// nothing else of that dictionary is taken.
void take_name_from_attrs(Element &self, Args &args);
/// Writes one element named by the tag, with the attributes in their text forms and the field
/// `value` in its text form as the element's text; nil is the empty text. No child elements.
void write_name_value(const Element &self, xml::Sink &sink);

}  // namespace kiv
