// Small helpers shared by the element tests: an element's compact XML and keyword dictionaries.
#pragma once
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "element/element.h"
#include "errors/errors.h"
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

/// A dictionary value from name/value pairs, in their order.
inline Value dv(std::initializer_list<std::pair<const char *, Value>> items) {
    return Value(Ref<Dict>(new Dict(kw(items))));
}

/// The text of the argument or element error that `f` raises; empty when it raises none.
inline std::string error_text(const std::function<void()> &f) {
    try {
        f();
    } catch (const ArgumentError &e) {
        return e.text();
    } catch (const ElementError &e) {
        return e.what();
    }
    return "";
}

}  // namespace kiv::test
