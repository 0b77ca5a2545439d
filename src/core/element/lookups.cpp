// Look-ups that operations of several element classes share.
#include "element/lookups.h"

namespace kiv {

namespace {

bool text_equals(const Value *v, std::string_view s) { return v && v->is_text() && v->as_text() == s; }

}  // namespace

Held<Element> find_handler(const Element &owner, std::initializer_list<Sym> lists, std::string_view tag,
                           std::string_view name) {
    // `item` is held: a tag written in Python may take it, or the whole list, out of the owner.
    auto matches = [&](const Value &item) {
        Element *e = item.is_element() ? item.as_element() : nullptr;
        if (!e) return false;
        Value t = e->get_tag();
        return t.is_text() && t.as_text() == tag && text_equals(e->find(sym::name), name);
    };
    for (Sym l : lists) {
        const Value *v = owner.find(l);
        if (!v) continue;
        if (v->is_list()) {
            for (const Value &item : held_items(v->as_list()))
                if (matches(item)) return item.as_element();
        } else if (const Value item = *v; matches(item)) {
            return item.as_element();
        }
    }
    return nullptr;
}

}  // namespace kiv
