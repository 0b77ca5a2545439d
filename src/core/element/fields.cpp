// The own-field table: the layout's fields stored only where they differ, named fields after them,
// and exact-fit growth of the one block that holds both.
#include "element/fields.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/assert.h"
#include "element/classdecl.h"

namespace kiv {

bool reads_as(const Value &v, const Value &standard) {
    if (v.kind() != standard.kind()) return false;
    switch (v.kind()) {
    case Kind::None: return true;
    case Kind::Bool: return v.as_bool() == standard.as_bool();
    case Kind::Int: return v.as_int() == standard.as_int();
    case Kind::Text: return v.as_text() == standard.as_text();
    default: return false;
    }
}

bool same_object(const Value &a, const Value &b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Kind::List: return &a.as_list() == &b.as_list();
    case Kind::Dict: return &a.as_dict() == &b.as_dict();
    case Kind::Element: return a.as_element<Object>() == b.as_element<Object>();
    default: return false;
    }
}

inline const FieldLayout *FieldTable::layout() const {
    // Made before the table was laid out by it, so the load never makes it.
    return (owner_ & kLaidOut) ? owner()->layout() : nullptr;
}

bool FieldTable::use_layout() {
    if (!empty()) return false;
    const FieldLayout *l = owner() ? owner()->layout() : nullptr;
    const bool fits = l && !l->slots.empty() && l->slots.size() <= FieldLayout::kMaxSlots;
    owner_ = (owner_ & ~kLaidOut) | (fits ? kLaidOut : 0);
    return true;
}

size_t FieldTable::named_index(Sym s) const {
    for (size_t k = 0, n = b_ ? b_->nx : 0; k < n; ++k)
        if ((xsym(k) & ~kMarks) == s) return k;
    return npos;
}

size_t FieldTable::index_of(Sym s) const {
    if (!b_) return npos;
    if (const FieldLayout *l = layout()) {
        size_t j = l->index_of(s);
        if (j != npos && (b_->present >> j & 1)) return count_bits(b_->present & below(j));
    }
    size_t k = named_index(s);
    return k == npos ? npos : npresent() + k;
}

Sym FieldTable::sym_at(size_t i) const {
    size_t np = npresent();
    if (i < np) return layout()->syms[select(b_->present, i)];
    return xsym(i - np) & ~kMarks;
}

const Value &FieldTable::value_at(size_t i) const {
    size_t np = npresent();
    if (i >= np) return vals()[nstored() + (i - np)];
    size_t j = select(b_->present, i);
    if (b_->stored >> j & 1) return vals()[stored_index(j)];
    if (held(j)) return side()->at(j);
    return layout()->slots[j].value;
}

Value &FieldTable::value_for_change(size_t i) {
    size_t np = npresent();
    if (i < np) {
        size_t j = select(b_->present, i);
        if (held(j)) return side()->at(j);
        if (!(b_->stored >> j & 1)) set_slot(j, layout()->slots[j].value, false);
        return vals()[stored_index(j)];
    }
    return vals()[nstored() + (i - np)];
}

bool FieldTable::deferred(size_t i) const {
    size_t np = npresent();
    if (i >= np) return (xsym(i - np) & kDeferred) != 0;
    size_t j = select(b_->present, i);
    const FieldLayout::Slot &slot = layout()->slots[j];
    if (!slot.decl) return false;
    const Value *v;
    if (b_->stored >> j & 1) v = &vals()[stored_index(j)];
    else if (held(j)) v = &side()->at(j);
    else return true;
    // The stand-in is never handed out, so a slot holding that very object still stands in; a
    // packed child is made again on first access, as a stand-in is made.
    return v->kind() == Kind::Packed || same_object(*v, slot.value);
}

const FieldInit *FieldTable::deferred_decl(size_t i) const {
    size_t np = npresent();
    return i < np ? layout()->slots[select(b_->present, i)].decl : nullptr;
}

bool FieldTable::watched(size_t i) const {
    size_t np = npresent();
    if (i >= np) return (xsym(i - np) & kWatched) != 0;
    return b_->watched && (layout()->watched.load(std::memory_order_relaxed) >> select(b_->present, i) & 1);
}

void FieldTable::set_watched(size_t i) {
    size_t np = npresent();
    if (i >= np) {
        xsym(i - np) |= kWatched;
        return;
    }
    const FieldLayout *l = layout();
    if (!l) return;  // never: only a laid-out table has present slots
    b_->watched = 1;
    const uint32_t bit = uint32_t(1) << select(b_->present, i);
    if (!(l->watched.load(std::memory_order_relaxed) & bit)) l->watched.fetch_or(bit, std::memory_order_relaxed);
}

FieldTable::Side &FieldTable::side_block() {
    if (Side *s = side()) return *s;
    // Room for each laid-out slot that still stands in: only those can be made by a read (a slot
    // that stands in again later gets there by a write, which takes this block back in first).
    const FieldLayout *l = layout();
    uint32_t slots = 0;
    for (uint32_t rest = b_->present & ~b_->stored; rest; rest &= rest - 1)
        if (const size_t j = size_t(std::countr_zero(rest)); l->slots[j].decl) slots |= uint32_t(1) << j;
    auto *s = static_cast<Side *>(blocks::take(Side::bytes_for(slots)));
    new (s) Side{owner_ & ~kTags, slots, 0};
    owner_ = reinterpret_cast<uintptr_t>(s) | kSide | (owner_ & kLaidOut);
    return *s;
}

void FieldTable::free_side(Side *s) {
    owner_ = s->owner | (owner_ & kLaidOut);
    blocks::give(s, Side::bytes_for(s->slots));
}

void FieldTable::regrow(size_t bytes) {
    // The side block's values come back into the main block, which moves all values anyway.
    Side *s = side();
    if (s) bytes += count_bits(s->held) * sizeof(Value);
    bytes = (bytes + alignof(Value) - 1) & ~size_t(alignof(Value) - 1);  // so that the cut below keeps it
    if (bytes > UINT32_MAX) throw std::bad_alloc();
    auto *b = static_cast<Block *>(blocks::take(bytes));
    // The block may be larger than asked; its slack holds further fields for free.
    bytes = blocks::usable(bytes) & ~size_t(alignof(Value) - 1);
    if (b_) {
        *b = *b_;
        b->bytes = uint32_t(bytes);
        // Values hold no pointers into themselves, so their bytes move as they are.
        auto *to = reinterpret_cast<Value *>(b + 1);
        Value *from = vals();
        size_t n = nstored();
        if (s) {
            // Laid-out values in layout order, each from the block that holds it.
            size_t k = 0;
            for (uint32_t rest = b_->stored | s->held; rest; rest &= rest - 1) {
                const size_t j = size_t(std::countr_zero(rest));
                const Value *v = (b_->stored >> j & 1) ? from++ : &s->at(j);
                std::memcpy(static_cast<void *>(to + k++), v, sizeof(Value));
            }
            b->stored = b_->stored | s->held;
            to += k;
            n = 0;
        }
        std::memcpy(static_cast<void *>(to), from, (n + b_->nx) * sizeof(Value));
        if (const size_t nx = b_->nx)
            std::memcpy(reinterpret_cast<Sym *>(reinterpret_cast<char *>(b) + bytes) - nx, &xsym(nx - 1),
                        nx * sizeof(Sym));
        blocks::give(b_, b_->bytes);
        if (s) free_side(s);  // its values' bytes moved on: nothing to destroy
    } else {
        *b = Block{0, 0, 0, 0, uint32_t(bytes)};
    }
    b_ = b;
}

void FieldTable::make_room(size_t more) {
    if (!b_) return regrow(sizeof(Block) + more);
    if (free_bytes() < more) regrow(used_bytes() + more);
}

void FieldTable::reserve(size_t n) {
    size_t have = size();
    if (n > have) make_room((n - have) * kNamedSlot);
}

void FieldTable::shrink_to_fit() {
    if (!b_) return;
    // Only when the allocator can give back a chunk (less than that stays as room for later
    // fields), or to take in what reads made while the element was built.
    if (free_bytes() >= 32 || side()) regrow(used_bytes());
}

void FieldTable::set_slot(size_t j, Value v, bool elide) {
    const FieldLayout::Slot &slot = layout()->slots[j];
    if (elide && slot.shared && reads_as(v, slot.value)) {
        Value gone = unstore(j);
        return;
    }
    if (held(j)) {
        side()->at(j) = std::move(v);
        return;
    }
    if (b_->stored >> j & 1) {
        vals()[stored_index(j)] = std::move(v);  // the old value is dropped after the new one is in
        return;
    }
    make_room(sizeof(Value));
    const size_t at = stored_index(j), n = nstored() + b_->nx;
    Value *p = vals();
    std::memmove(static_cast<void *>(p + at + 1), p + at, (n - at) * sizeof(Value));
    new (p + at) Value(std::move(v));
    b_->stored |= uint32_t(1) << j;
}

Value FieldTable::unstore(size_t j) {
    if (Side *s = side(); s && (s->held >> j & 1)) {
        Value gone(std::move(s->at(j)));
        s->at(j).~Value();
        s->held &= ~(uint32_t(1) << j);
        if (!s->held) free_side(s);
        return gone;
    }
    if (!(b_->stored >> j & 1)) return Value();
    const size_t at = stored_index(j), n = nstored() + b_->nx;
    Value *p = vals();
    Value gone(std::move(p[at]));
    p[at].~Value();
    std::memmove(static_cast<void *>(p + at), p + at + 1, (n - at - 1) * sizeof(Value));
    b_->stored &= ~(uint32_t(1) << j);
    return gone;
}

void FieldTable::append_named(Sym s, Value v, bool deferred) {
    make_room(kNamedSlot);
    const uint32_t k = b_->nx;
    new (vals() + nstored() + k) Value(std::move(v));
    b_->nx = k + 1;
    xsym(k) = deferred ? (s | kDeferred) : s;
}

Value FieldTable::erase_named(size_t k) {
    Value *p = vals() + nstored();
    const size_t nx = b_->nx;
    Value gone(std::move(p[k]));
    p[k].~Value();
    std::memmove(static_cast<void *>(p + k), p + k + 1, (nx - k - 1) * sizeof(Value));
    // Names run backwards from the block's end: the ones after `k` move one place towards it.
    Sym *last = &xsym(nx - 1);
    std::memmove(last + 1, last, (nx - k - 1) * sizeof(Sym));
    b_->nx = uint32_t(nx - 1);
    return gone;
}

void FieldTable::assign(Sym s, Value v) {
    v.share_text();
    const FieldLayout *l = layout();
    size_t j = l ? l->index_of(s) : npos;
    if (j != npos && b_ && (b_->present >> j & 1)) return set_slot(j, std::move(v), true);
    if (size_t k = named_index(s); k != npos) {
        xsym(k) &= ~kDeferred;  // an assigned deferred field is never made: the value replaces its stand-in
        vals()[nstored() + k] = std::move(v);
        return;
    }
    // A laid-out field takes its own place only while no field after it is in the table.
    if (j != npos && (!b_ || (b_->nx == 0 && (b_->present >> j) == 0))) {
        make_room(0);
        b_->present |= uint32_t(1) << j;
        return set_slot(j, std::move(v), true);
    }
    append_named(s, std::move(v), false);
}

bool FieldTable::assign_deferred(Sym s, Value standin) {
    const FieldLayout *l = layout();
    size_t j = l ? l->index_of(s) : npos;
    if (j != npos) {
        const bool present = b_ && (b_->present >> j & 1);
        const bool placeable = !b_ || (b_->nx == 0 && (b_->present >> j) == 0);
        if (!present && !placeable) {
            // Named at the end, where a laid-out field that comes back goes.
        } else if (l->slots[j].decl && same_object(standin, l->slots[j].value)) {
            // Nothing stored: the slot reads as its class's value, the stand-in.
            if (Side *s = side(); s && !(s->slots >> j & 1)) regrow(used_bytes());  // a read may make it now
            if (!present) {
                make_room(0);
                b_->present |= uint32_t(1) << j;
            }
            Value gone = unstore(j);
            return true;
        } else {
            return false;  // a laid-out slot carries no mark: the caller makes the value now
        }
    }
    if (size_t k = named_index(s); k != npos) {
        xsym(k) |= kDeferred;
        vals()[nstored() + k] = std::move(standin);
        return true;
    }
    append_named(s, std::move(standin), true);
    return true;
}

void FieldTable::store_at(size_t i, Value v) {
    size_t np = npresent();
    if (i < np) {
        const size_t j = select(b_->present, i);
        if ((b_->stored >> j & 1) || held(j) || !layout()->slots[j].decl) return set_slot(j, std::move(v), false);
        // A slot that stands in stores nothing; a read makes it, so its value goes aside, where
        // adding it moves no other value.
        Side &s = side_block();
        KIV_ASSERT(s.slots >> j & 1, "the side block has room for each slot that stands in");
        new (&s.at(j)) Value(std::move(v));
        s.held |= uint32_t(1) << j;
        return;
    }
    size_t k = i - np;
    xsym(k) &= ~kDeferred;
    vals()[nstored() + k] = std::move(v);
}

Value FieldTable::erase_at(size_t i) {
    size_t np = npresent();
    if (i >= np) return erase_named(i - np);
    size_t j = select(b_->present, i);
    Value gone = unstore(j);
    b_->present &= ~(uint32_t(1) << j);
    return gone;
}

bool FieldTable::erase(Sym s) {
    size_t i = index_of(s);
    if (i == npos) return false;
    Value gone = erase_at(i);  // dropped once the table is whole again
    return true;
}

void FieldTable::clear() {
    if (!b_) return;
    Block *b = b_;
    const size_t n = nstored() + b->nx;
    Value *p = vals();
    Side *s = side();
    // The table is empty before any value is dropped: dropping one may reach this element.
    b_ = nullptr;
    if (s) owner_ = s->owner | (owner_ & kLaidOut);
    for (size_t i = 0; i < n; ++i) p[i].~Value();
    blocks::give(b, b->bytes);
    if (s) {
        for (uint32_t rest = s->held; rest; rest &= rest - 1) s->at(size_t(std::countr_zero(rest))).~Value();
        blocks::give(s, Side::bytes_for(s->slots));
    }
}

}  // namespace kiv
