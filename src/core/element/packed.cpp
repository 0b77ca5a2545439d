// Children kept packed in their parent's slot: the values of the fields their class packs in place
// of the element, and the element made again from them on first access.
#include "element/element.h"

#include <vector>

namespace kiv {

namespace {

/// Kinds a record holds: values that lead to no other object, so that a record needs no
/// visit by the garbage collector and copying one shares nothing a reader could change.
bool plain(const Value &v) {
    switch (v.kind()) {
    case Kind::None:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Real:
    case Kind::Text:
    case Kind::DateTime:
    case Kind::TimeSpan:
    case Kind::Bytes: return true;
    default: return false;
    }
}

/// Whether `a` and `b` read alike in every way a reader could tell: the class value both tables
/// read (the one object), the same stand-in or container, or equal values of kinds that hide no
/// difference (a real's -0.0 and a date-time's offset do, so those count only as the class value).
bool identical(const Value &a, const Value &b) { return &a == &b || reads_as(a, b) || same_object(a, b); }

}  // namespace

const FieldInit *Element::decl_of(Sym s) const {
    if (size_t i = fields_.index_of(s); i != Fields::npos)
        if (const FieldInit *f = fields_.deferred_decl(i)) return f;
    return class_spec().field_init(s);
}

namespace {

/// What a record of the field that `f` declares holds, in record order: the packed fields of the
/// child it makes, or the packed entries of a dictionary field; none when the field never packs.
const std::vector<PackedField> &shape_of(const FieldInit &f) {
    static const std::vector<PackedField> none;
    if (f.from == FieldInit::From::Child) return f.child.spec->packed;
    return f.from == FieldInit::From::Value && f.value.is_dict() ? f.packed : none;
}

/// Takes the packed entries of dictionary field `s` from `d` into their places in `out` when `d`
/// is what a copy of `base` with them set in order gives (the base's entries keep their places,
/// the others follow), their values are plain, and nothing else holds or watches `d`.
bool take_entries(const Dict &d, const Dict &base, Sym s, const std::vector<PackedField> &shape, Value *out,
                  size_t &taken) {
    if (d.ref_count() != 1 || d.watched()) return false;
    auto place_of = [&](std::string_view key) {
        for (size_t k = 0; k < shape.size(); ++k)
            if (shape[k].field == s && !shape[k].entry.empty() && shape[k].entry == key) return k;
        return shape.size();
    };
    size_t at = 0;
    for (const auto &[key, was] : base.items) {
        if (at == d.size() || d.items[at].first != key) return false;
        const Value &now = d.items[at++].second;
        if (size_t k = place_of(key); k < shape.size()) {
            if (!plain(now)) return false;
            out[k] = now, ++taken;
        } else if (!identical(now, was)) {
            return false;
        }
    }
    for (size_t k = 0; k < shape.size(); ++k) {
        if (shape[k].field != s || shape[k].entry.empty() || base.contains(shape[k].entry)) continue;
        if (at == d.size() || d.items[at].first != shape[k].entry || !plain(d.items[at].second)) return false;
        out[k] = d.items[at++].second, ++taken;
    }
    return at == d.size();
}

/// Sets the packed entries of dictionary field `s` in `d` from the record values `vals`, in order.
void set_entries(Dict &d, Sym s, const std::vector<PackedField> &shape, const Value *vals) {
    for (size_t k = 0; k < shape.size(); ++k)
        if (shape[k].field == s && !shape[k].entry.empty()) d.set(shape[k].entry, vals[k]);
}

}  // namespace

bool Element::pack_into(const FieldInit &f, Value *out) const {
    const std::vector<PackedField> &shape = class_spec().packed;
    if (&class_spec() != f.child.spec) return false;
    // A wrapper, another holder or a link could tell the element made again from this one.
    if (ref_count() != 1 || link_ != 0) return false;
    const Value standin = pristine_child(f);
    const FieldTable &mine = fields_, &fresh = standin.as_element()->fields_;
    if (mine.size() != fresh.size()) return false;
    size_t taken = 0;
    for (size_t i = 0, n = mine.size(); i < n; ++i) {
        const Sym s = mine.sym_at(i);
        if (s != fresh.sym_at(i) || mine.watched(i)) return false;
        const Value &v = mine.value_at(i);
        bool named = false, entries = false;
        for (const PackedField &p : shape)
            if (p.field == s) (p.entry.empty() ? named : entries) = true;
        if (named) {
            if (!plain(v)) return false;
            for (size_t k = 0; k < shape.size(); ++k)
                if (shape[k].field == s && shape[k].entry.empty()) out[k] = v, ++taken;
        } else if (entries) {
            const Value &base = fresh.value_at(i);
            if (!base.is_dict() || !v.is_dict() || mine.deferred(i) ||
                !take_entries(v.as_dict(), base.as_dict(), s, shape, out, taken))
                return false;
        } else if (!identical(v, fresh.value_at(i))) {
            return false;
        }
    }
    return taken == shape.size();
}

void Element::pack_child(Sym s) {
    const size_t i = fields_.index_of(s);
    // Absent, a stand-in or packed already; or watched, where a change of form must not count.
    if (i == Fields::npos || fields_.deferred(i) || fields_.watched(i)) return;
    // Only a laid-out slot of a declaration reads a record as deferred.
    const FieldInit *f = fields_.deferred_decl(i);
    const size_t n = f ? shape_of(*f).size() : 0;
    if (n == 0 || n > Value::kMaxPacked) return;
    const Value &v = fields_.value_at(i);
    Value rec[Value::kMaxPacked];
    size_t taken = 0;
    if (f->from == FieldInit::From::Child) {
        if (!v.is_element() || !v.as_element() || !v.as_element()->pack_into(*f, rec)) return;
    } else if (!v.is_dict() || !take_entries(v.as_dict(), f->value.as_dict(), f->name, f->packed, rec, taken) ||
               taken != n) {
        return;
    }
    // The child is dropped after the record is in its place.
    fields_.store_at(i, Value::packed(rec, n));
}

void Element::pack_children() {
    const FieldLayout *l = class_spec().layout();
    if (!l) return;
    for (const FieldLayout::Slot &slot : l->slots)
        if (slot.decl && !shape_of(*slot.decl).empty()) pack_child(slot.sym);
}

bool Element::packs_element(Sym s) const {
    const FieldInit *f = decl_of(s);
    return f && f->from == FieldInit::From::Child;
}

namespace {

/// Sets the packed fields of `c`, a child made by `f` (new, or filled from a record of `f` before:
/// every record of one declaration has the same fields and entries, so the values are all that
/// changes), from the record `v`.
void fill(Element &c, const FieldInit &f, const Value &v) {
    const std::vector<PackedField> &shape = f.child.spec->packed;
    const Value *vals = v.packed_values();
    for (size_t k = 0; k < shape.size(); ++k) {
        if (shape[k].entry.empty()) c.set(shape[k].field, vals[k]);
        else c.own_dict(shape[k].field).set(shape[k].entry, vals[k]);
    }
}

}  // namespace

Value Element::unpack(const FieldInit &f, const Value &v) {
    if (f.from != FieldInit::From::Child) {
        Value d = fresh_default(f.value);
        set_entries(d.as_dict(), f.name, f.packed, v.packed_values());
        return d;
    }
    Ref<Element> c(f.child());
    fill(*c, f, v);
    return element_value(c.get());
}

void Element::write_packed(xml::Sink &sink, Sym s, const Value &v) const {
    const FieldInit *f = decl_of(s);
    KIV_ASSERT(f && f->from == FieldInit::From::Child, "a packed field has its child's declaration");
    // One child per declaration and thread, filled for each record it writes: a report writes
    // millions of them, and making each anew costs a third of the walk.
    struct Scratch {
        const FieldInit *decl;
        Ref<Element> child;
        bool busy;
    };
    static thread_local std::vector<Scratch> kept;
    size_t at = 0;
    while (at < kept.size() && kept[at].decl != f) ++at;
    if (at == kept.size()) kept.push_back({f, Ref<Element>(f->child()), false});
    if (kept[at].busy) return unpack(*f, v).as_element()->generate_dom(sink);  // written from within its own write
    struct Busy {
        size_t at;
        explicit Busy(size_t i) : at(i) { kept[at].busy = true; }
        ~Busy() { kept[at].busy = false; }
    } busy(at);
    Element &c = *kept[at].child;
    fill(c, *f, v);
    c.generate_dom(sink);
}

Value Element::read_packed(Sym s, const Value &v) const {
    const FieldInit *f = decl_of(s);
    KIV_ASSERT(f && f->from != FieldInit::From::Child && shape_of(*f).size() == v.packed_size(),
               "a packed dictionary has its declaration");
    // A report writes millions of these; the entries of one declaration are always the same keys,
    // so filling a kept dictionary replaces values in place and allocates nothing.
    static thread_local std::vector<std::pair<const FieldInit *, Value>> kept;
    size_t at = 0;
    while (at < kept.size() && kept[at].first != f) ++at;
    if (at == kept.size()) kept.emplace_back(f, unpack(*f, v));
    Dict &d = kept[at].second.as_dict();
    if (d.ref_count() != 1) return unpack(*f, v);  // a reader still holds the last one
    set_entries(d, f->name, f->packed, v.packed_values());
    return kept[at].second;
}

Value Element::unpacked(Sym s, const Value &v) const {
    const FieldInit *f = decl_of(s);
    KIV_ASSERT(f && shape_of(*f).size() == v.packed_size(), "a packed field has its declaration");
    return unpack(*f, v);
}

const Value *Element::packed_field(Sym s, const Value &v, Sym f, Value &scratch) const {
    const FieldInit *d = decl_of(s);
    KIV_ASSERT(d && d->from == FieldInit::From::Child, "a packed field has its child's declaration");
    const std::vector<PackedField> &shape = d->child.spec->packed;
    const Value *vals = v.packed_values();
    bool entries = false;
    for (size_t k = 0; k < shape.size(); ++k)
        if (shape[k].field == f) {
            if (shape[k].entry.empty()) return &vals[k];
            entries = true;
        }
    const Value *standin = pristine_child(*d).as_element()->peek(f);
    if (entries) {
        // As the child makes it: a copy of its class's dictionary with the packed entries set.
        scratch = standin && standin->is_dict() ? fresh_default(*standin) : Value::dict();
        set_entries(scratch.as_dict(), f, shape, vals);
        return &scratch;
    }
    // Every other field reads as the stand-in's, which lives as long as the process.
    return standin;
}

}  // namespace kiv
