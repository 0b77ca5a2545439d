// Small helpers shared by the element tests: an element's compact XML and keyword dictionaries.
#pragma once
#include <initializer_list>
#include <string>
#include <utility>

#include "element/element.h"
#include "value/value.h"
#include "xml/writer.h"

namespace kiv::test {

/// The element as the compact writer writes it.
inline std::string compact(Element &e) {
    xml::Output out;
    xml::CompactWriter w(out);
    e.generate_dom(w);
    return out.take();
}

/// A keyword dictionary from name/value pairs, in their order.
inline Dict kw(std::initializer_list<std::pair<const char *, Value>> items) {
    Dict d;
    for (auto &[k, v] : items) d.set(k, v);
    return d;
}

}  // namespace kiv::test
