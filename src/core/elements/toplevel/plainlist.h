// tavrin.kivreport.toplevel.plainlist: values written as sibling elements of one tag.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(items, "items")
}  // namespace kiv::sym

namespace kiv {

/// Values written as sibling elements of one tag, straight under the owner's element.
class PlainList : public Element {
    KIV_ELEMENT(PlainList, Element)

    /// The `items` list (made again if a caller replaced it with something else).
    List &items();
    size_t size() const;
    void append(Value v) { items().items.push_back(std::move(v)); }
    void generate_dom(xml::Sink &sink) override;
};

}  // namespace kiv
