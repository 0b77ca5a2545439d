// The own-field table of an element: one exact-fit heap block of values and their symbols.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "element/symbol.h"
#include "value/value.h"

namespace kiv {

/// Ordered (symbol, value) pairs in one heap block: a small header, the values, then the symbols,
/// so a slot costs 20 bytes and a lookup scans packed symbols. A slot may be marked deferred: its
/// value is then a shared stand-in that the owning element replaces with its own on first access
/// (the table only keeps the mark; the element decides what the stand-in means). The block grows to the size asked for
/// (plus whatever the allocator's chunk holds anyway), never by doubling: a run holds millions of
/// tables that rarely change after their element is built. An empty table allocates nothing.
/// Not thread-safe, like the element that holds it.
class FieldTable {
public:
    /// One field as iteration yields it; `first` and `second` as in the pair the table used to hold.
    using value_type = std::pair<Sym, const Value &>;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = FieldTable::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        struct pointer {
            value_type v;
            const value_type *operator->() const { return &v; }
        };

        const_iterator() = default;
        value_type operator*() const { return {t_->sym_at(i_), t_->value_at(i_)}; }
        pointer operator->() const { return {**this}; }
        value_type operator[](difference_type n) const { return *(*this + n); }
        const_iterator &operator++() { return ++i_, *this; }
        const_iterator operator++(int) { return {t_, i_++}; }
        const_iterator &operator--() { return --i_, *this; }
        const_iterator operator--(int) { return {t_, i_--}; }
        const_iterator &operator+=(difference_type n) { return i_ += size_t(n), *this; }
        const_iterator &operator-=(difference_type n) { return i_ -= size_t(n), *this; }
        friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
        friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
        friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
        friend difference_type operator-(const_iterator a, const_iterator b) { return difference_type(a.i_ - b.i_); }
        friend bool operator==(const_iterator a, const_iterator b) { return a.i_ == b.i_; }
        friend auto operator<=>(const_iterator a, const_iterator b) { return a.i_ <=> b.i_; }

    private:
        friend class FieldTable;
        const_iterator(const FieldTable *t, size_t i) : t_(t), i_(i) {}
        const FieldTable *t_ = nullptr;
        size_t i_ = 0;
    };
    using iterator = const_iterator;

    FieldTable() = default;
    FieldTable(const FieldTable &) = delete;
    FieldTable &operator=(const FieldTable &) = delete;
    ~FieldTable() { clear(); }

    size_t size() const { return b_ ? b_->size : 0; }
    bool empty() const { return size() == 0; }
    /// Slots the block holds without growing.
    size_t capacity() const { return b_ ? b_->cap : 0; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    value_type operator[](size_t i) const { return {sym_at(i), value_at(i)}; }
    value_type front() const { return (*this)[0]; }
    value_type back() const { return (*this)[size() - 1]; }

    /// Position of `s`, or `npos`.
    size_t index_of(Sym s) const {
        if (!b_) return npos;
        const Sym *syms = syms_of(b_);
        for (uint32_t i = 0, n = b_->size; i < n; ++i)
            if ((syms[i] & ~kMarks) == s) return i;
        return npos;
    }
    /// The value of `s` as stored (a deferred slot's stand-in included), or null.
    const Value *find(Sym s) const {
        size_t i = index_of(s);
        return i == npos ? nullptr : values_of(b_) + i;
    }
    Value *find(Sym s) { return const_cast<Value *>(std::as_const(*this).find(s)); }
    /// Appends `s`, which is not in the table, growing the block to fit; `deferred` marks the slot.
    void append(Sym s, Value v, bool deferred = false);
    /// Removes the field at position `i`; the fields after it move up.
    void erase_at(size_t i);
    /// Removes `s`; false when it was not there.
    bool erase(Sym s);
    /// Room for `n` fields in all.
    void reserve(size_t n);
    void clear();

    Sym sym_at(size_t i) const { return syms_of(b_)[i] & ~kMarks; }
    /// Whether slot `i` still holds a stand-in for its value.
    bool deferred(size_t i) const { return (syms_of(b_)[i] & kDeferred) != 0; }
    /// Marks slot `i` deferred or settled.
    void set_deferred(size_t i, bool on) {
        Sym &s = syms_of(b_)[i];
        s = on ? (s | kDeferred) : (s & ~kDeferred);
    }
    /// Whether slot `i` is watched: a cache read it (see `watched_writes`), so a write to it counts.
    bool watched(size_t i) const { return (syms_of(b_)[i] & kWatched) != 0; }
    void set_watched(size_t i) { syms_of(b_)[i] |= kWatched; }
    /// Whether any slot is deferred.
    bool any_deferred() const {
        for (size_t i = 0, n = size(); i < n; ++i)
            if (deferred(i)) return true;
        return false;
    }

    static constexpr size_t npos = size_t(-1);
    const Value &value_at(size_t i) const { return values_of(b_)[i]; }
    Value &value_at(size_t i) { return values_of(b_)[i]; }

private:
    /// The marks of a deferred and of a watched slot, kept in the top bits of its symbol (symbols stay
    /// far below them).
    static constexpr Sym kDeferred = Sym(1) << 31;
    static constexpr Sym kWatched = Sym(1) << 30;
    static constexpr Sym kMarks = kDeferred | kWatched;
    struct Block {
        uint32_t size, cap;
        // then: Value values[cap]; Sym syms[cap];
    };
    static Value *values_of(Block *b) { return reinterpret_cast<Value *>(b + 1); }
    static const Value *values_of(const Block *b) { return reinterpret_cast<const Value *>(b + 1); }
    static Sym *syms_of(Block *b) { return reinterpret_cast<Sym *>(values_of(b) + b->cap); }
    static const Sym *syms_of(const Block *b) { return reinterpret_cast<const Sym *>(values_of(b) + b->cap); }
    void regrow(size_t cap);

    Block *b_ = nullptr;
};

}  // namespace kiv
