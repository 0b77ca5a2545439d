// Look-up by id over a holder's list, and what the holders' add operations share.
#include "elements/testscript/holders.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <variant>

#include "elements/names.h"
#include "errors/errors.h"

namespace kiv {

namespace {

Element *item_element(const Value &item) { return item.is_element() ? item.as_element() : nullptr; }

/// The id of `item`; with `watch`, marks every field and mapping it was read through.
const Value *id_of(const Element &item, IdPath path, bool watch) {
    const Value *v = watch ? item.watch(path.field) : item.own(path.field);
    if (!path.attr) return v;
    const Element *record = v && v->is_element() ? v->as_element() : nullptr;
    const Value *attrs = !record ? nullptr : watch ? record->watch(sym::attrs) : record->own(sym::attrs);
    if (!attrs || !attrs->is_dict()) return nullptr;
    if (watch) const_cast<Dict &>(attrs->as_dict()).watch();
    return attrs->as_dict().find(path.attr);
}

/// Whether `item`'s id equals `id` as the interpreter's `item_id == id` says. A foreign id on either
/// side that is not a plain text is compared by the interpreter, which may run code that changes the
/// item or its list: the caller holds the item.
bool id_matches(const Element &item, const Value &id, IdPath path) {
    const Value *v = id_of(item, path, false);
    if (!v) return false;
    if (v->kind() != Kind::Foreign && id.kind() != Kind::Foreign) return v->equals(id);
    if (auto a = plain_text(*v))
        if (auto b = plain_text(id)) return *a == *b;
    const Value held = *v;  // the field may go while the comparison runs
    return held.kind() == Kind::Foreign ? held.as_foreign().interpreter_equals(id, false)
                                        : id.as_foreign().interpreter_equals(held, true);
}

/// The id of the item at position `i` of `list` as a foreign text that compares as a text, if it is one.
std::optional<Foreign::TextEquality> foreign_text(const List &list, size_t i, IdPath path) {
    const Element *e = i < list.items.size() ? item_element(list.items[i]) : nullptr;
    const Value *v = e ? id_of(*e, path, false) : nullptr;
    if (!v || v->kind() != Kind::Foreign) return std::nullopt;
    return v->as_foreign().text_equality();
}

/// The item at position `i` of `list` when it matches. The item compared is the answer, as in the
/// interpreter's walk of the list, whatever the comparison did to the list meanwhile; the answer
/// holds it, since the list may have let go of it.
Held<Element> match_at(const List &list, size_t i, const Value &id, IdPath path) {
    if (i >= list.items.size()) return nullptr;
    const Value item = list.items[i];
    Element *e = item_element(item);
    if (!e || !id_matches(*e, id, path)) return nullptr;
    return e;
}

/// The first match at position `from` or after. By position, as the interpreter walks a list that
/// may change under it: each item is compared once.
Held<Element> scan(const List &list, const Value &id, IdPath path, size_t from = 0) {
    for (size_t i = from; i < list.items.size(); ++i)
        if (Held<Element> e = match_at(list, i, id, path)) return e;
    return nullptr;
}

}  // namespace

std::optional<std::string_view> plain_text(const Value &v) {
    if (v.is_text()) return std::string_view(v.as_text());
    if (v.kind() == Kind::Foreign)
        if (auto t = v.as_foreign().text_equality()) return t->text;
    return std::nullopt;
}

bool text_equals_id(std::string_view text, const Value &id) {
    if (auto t = plain_text(id)) return *t == text;
    return id.kind() == Kind::Foreign && id.as_foreign().interpreter_equals(Value(std::string(text)), true);
}

Held<Element> IdIndex::find(std::unique_ptr<IdIndex> &slot, const Value *list_field, const Value &id, IdPath path) {
    if (!list_field || !list_field->is_list()) return nullptr;
    // Held: a comparison may run code that replaces the field.
    Ref<List> list(const_cast<List *>(&list_field->as_list()));
    // Other ids never come from a request; they are compared item by item.
    if (list->items.size() <= kLinearUpTo || !plain_text(id)) return scan(*list, id, path);
    if (!slot) slot = std::make_unique<IdIndex>();
    return slot->lookup(*list, id, path);
}

void IdIndex::sync(List &list, IdPath path) {
    const size_t n = list.items.size();
    // A foreign text is indexed by its text while its class keeps the text's comparison; a class
    // whose comparison was replaced since makes the index rebuild, its ids then kept apart.
    bool stale = &list != list_ || n < indexed_ || writes_ != watched_writes();
    for (size_t i = 0; !stale && i < text_classes_.size(); ++i) stale = !foreign_text(list, text_classes_[i], path);
    if (stale) {
        list_ = &list;
        list.watched = true;
        indexed_ = 0;
        first_.clear();
        apart_.clear();
        text_classes_.clear();
    }
    for (; indexed_ < n; ++indexed_) {
        Element *e = item_element(list.items[indexed_]);
        if (!e) continue;  // never matches
        const Value *v = id_of(*e, path, true);
        if (v && v->is_text()) {
            first_.try_emplace(v->as_text(), uint32_t(indexed_));
        } else if (auto t = foreign_text(list, indexed_, path)) {
            first_.try_emplace(std::string(t->text), uint32_t(indexed_));
            auto same = [&](uint32_t i) { return foreign_text(list, i, path)->cls == t->cls; };
            if (std::none_of(text_classes_.begin(), text_classes_.end(), same))
                text_classes_.push_back(uint32_t(indexed_));
        } else {
            apart_.push_back(uint32_t(indexed_));
        }
    }
    // Marking may itself make deferred fields, which counts as nothing changed.
    writes_ = watched_writes();
}

Held<Element> IdIndex::lookup(List &list, const Value &id, IdPath path) {
    // What a scan of the list answers, each item compared at most once, as a scan compares it: the
    // items before `from` are known not to match (compared, or texts that differ without running code).
    const std::string_view text = *plain_text(id);
    size_t from = 0;
    for (bool again : {false, true}) {
        if (again) list_ = nullptr;  // rebuilds from the start
        sync(list, path);
        const uint64_t synced = writes_;
        auto it = first_.find(text);
        const bool indexed = it != first_.end();
        const size_t hit = indexed ? it->second : list.items.size();
        // Copied: a comparison may run code that looks up, and so rebuilds, again.
        std::vector<uint32_t> before(std::lower_bound(apart_.begin(), apart_.end(), uint32_t(from)),
                                     std::lower_bound(apart_.begin(), apart_.end(), uint32_t(std::max(from, hit))));
        for (uint32_t i : before) {
            if (Held<Element> e = match_at(list, i, id, path)) return e;
            // A comparison that changed the list: the walk goes on from the next position, as a scan's.
            if (writes_ != synced || watched_writes() != synced) return scan(list, id, path, i + 1);
        }
        if (!indexed) return nullptr;
        if (hit < list.items.size())
            if (Element *e = item_element(list.items[hit])) {
                const Value *v = id_of(*e, path, false);
                if (v && plain_text(*v) == text) return e;
            }
        // A hit is checked all the same: should a change ever pass unheard, the index rebuilds once.
        from = std::max(from, hit);
    }
    return scan(list, id, path, from);
}

void check_add_args(const ArgDefs &defs, const Dict &kw, const char *id_key) {
    validate(defs, kw);
    if (const Value *v = kw.find(id_key); v && v->is_none())
        for (const ArgSpec &a : defs)
            if (a.name == id_key)
                throw ArgumentError(ArgErrorKind::TypeMismatch,
                                    {a.types.as_value(), Value(type_of(*v)), Value(id_key)});
}

void append_item(Element &holder, Sym list, Element *item) {
    Value *l = holder.own(list);
    if (!l || !l->is_list() || l->as_list().is_tuple) {
        holder.set(list, Value::list());
        l = holder.own(list);
    }
    l->as_list().items.push_back(element_value(item));
}

bool take_back(Element &holder, Sym list, const Element *item) {
    Value *l = holder.own(list);
    if (!l || !l->is_list() || l->as_list().items.empty()) return false;
    std::vector<Value> &items = l->as_list().items;
    if (!items.back().is_element() || items.back().as_element() != item) return false;
    Value gone = l->as_list().take(items.size() - 1);  // dropped once the list is whole again
    return true;
}

Element *element_field(const Element &e, Sym s) {
    const Value *v = e.find(s);
    return v && v->is_element() ? v->as_element() : nullptr;
}

const Value *id_record_name(const Element &e) {
    const Element *id = element_field(e, sym::id);
    const Value *attrs = id ? id->find(sym::attrs) : nullptr;
    return attrs && attrs->is_dict() ? attrs->as_dict().find("name") : nullptr;
}

}  // namespace kiv
