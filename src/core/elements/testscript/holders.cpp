// Look-up by id over a holder's list, and what the holders' add operations share.
#include "elements/testscript/holders.h"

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

bool id_matches(const Element &item, const Value &id, IdPath path) {
    const Value *v = id_of(item, path, false);
    return v && v->equals(id);
}

bool text_id_matches(const Element &item, const std::string &id, IdPath path) {
    const Value *v = id_of(item, path, false);
    return v && v->is_text() && v->as_text() == id;
}

Element *scan(const List &list, const Value &id, IdPath path) {
    for (const Value &item : list.items)
        if (Element *e = item_element(item); e && id_matches(*e, id, path)) return e;
    return nullptr;
}

}  // namespace

Element *IdIndex::find(std::unique_ptr<IdIndex> &slot, const Value *list_field, const Value &id, IdPath path) {
    if (!list_field || !list_field->is_list()) return nullptr;
    const List &list = list_field->as_list();
    // Non-text ids never come from a request; they are compared item by item.
    if (list.items.size() <= kLinearUpTo || !id.is_text()) return scan(list, id, path);
    if (!slot) slot = std::make_unique<IdIndex>();
    return slot->lookup(*list_field, id.as_text(), path);
}

void IdIndex::sync(const Value &list_field, IdPath path) {
    Ref<List> list(const_cast<List *>(&list_field.as_list()));
    const size_t n = list->items.size();
    if (list.get() != list_.get() || n < indexed_ || writes_ != watched_writes()) {
        list_ = list;
        list_->watched = true;
        indexed_ = 0;
        first_.clear();
    }
    for (; indexed_ < n; ++indexed_) {
        Element *e = item_element(list->items[indexed_]);
        const Value *v = e ? id_of(*e, path, true) : nullptr;
        if (v && v->is_text()) first_.try_emplace(v->as_text(), uint32_t(indexed_));
    }
    // Marking may itself make deferred fields, which counts as nothing changed.
    writes_ = watched_writes();
}

Element *IdIndex::lookup(const Value &list_field, const std::string &id, IdPath path) {
    const List &list = list_field.as_list();
    for (bool again : {false, true}) {
        if (again) list_.reset();  // rebuilds from the start
        sync(list_field, path);
        auto it = first_.find(id);
        if (it == first_.end()) return nullptr;
        if (it->second < list.items.size())
            if (Element *e = item_element(list.items[it->second]); e && text_id_matches(*e, id, path)) return e;
        // A hit is checked all the same: should a change ever pass unheard, the index rebuilds once.
    }
    return nullptr;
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
