// The own-field table of an element: one exact-fit heap block holding only what differs from the
// element's class.
#pragma once
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "element/symbol.h"
#include "value/value.h"

namespace kiv {

struct FieldInit;

/// Whether `v` reads exactly as `standard` does, so that storing it would change nothing a reader
/// can see: none, booleans, integers and texts of the same kind and value (a real's -0.0 and a
/// container's identity are told apart).
bool reads_as(const Value &v, const Value &standard);
/// Whether `a` and `b` hold the same container or element (not merely equal ones).
bool same_object(const Value &a, const Value &b);

/// Set bits of a mask, written out: the build assumes no population-count instruction, and the
/// library call that `std::popcount` becomes without one is a large part of every field look-up.
constexpr size_t count_bits(uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return size_t((x * 0x01010101u) >> 24);
}
struct ClassSpec;

/// The fields that building an element of one class makes, in the order it first makes them, each
/// with the value it starts with when that value is the same for every element of the class. A
/// table laid out by it stores no name for these fields and no value while a field holds its
/// class's value: most fields of a large run's elements keep it for life. Immutable once made
/// (but for `watched`); shared by every element of the class.
struct FieldLayout {
    struct Slot {
        Sym sym = 0;
        /// `value` is what the field holds until the element assigns another (none: every element
        /// stores its own value, such as a time stamp).
        bool shared = false;
        /// Set: `value` is a stand-in (a shared container, a never-changed child) for a value that
        /// the element makes from this declaration on its first access to the field.
        const FieldInit *decl = nullptr;
        Value value;
    };
    /// More fields than this are laid out by name, as in a table without a layout.
    static constexpr size_t kMaxSlots = 32;

    std::vector<Slot> slots;
    std::vector<Sym> syms;  ///< the slots' names, packed for the search
    /// The slots that a cache read on some element of the class (see `watched_writes`). A laid-out
    /// slot has no name to carry a mark, so an element only records that a cache read it, and a
    /// write to any of these slots of such an element counts: the caches read the same fields of
    /// every element they read, so this costs no element a byte and rarely counts a write they
    /// did not read.
    mutable std::atomic<uint32_t> watched{0};

    /// Position of `s` among the slots, or `npos`.
    size_t index_of(Sym s) const {
        for (size_t j = 0, n = syms.size(); j < n; ++j)
            if (syms[j] == s) return j;
        return npos;
    }
    static constexpr size_t npos = size_t(-1);
};

/// Ordered (symbol, value) pairs in one heap block. With a layout, the fields of the layout come
/// first, in the layout's order, each stored as a bare value only while it differs from its
/// class's value; every other field follows with its name, in order of first assignment. Reading
/// never moves a stored value; assigning or removing a field may move the others, as adding one
/// always could. A field of the layout that was removed and is assigned again goes to the end, as
/// in any table. A slot may be deferred: its value is then a shared stand-in that the owning
/// element replaces with its own on first access (the table only keeps the mark; the element
/// decides what the stand-in means). A laid-out deferred slot stores nothing while it stands in
/// (it reads as its class's value, the stand-in); the value that a read makes for it goes to a
/// side block that never moves, with room for every slot that still stood in when the first one
/// was made, so that making it moves nothing a reader may hold. The next regrowth of the main
/// block (a write, or the exact fit after building) takes the side block's values back in and
/// frees it. The block grows to the size asked for (plus whatever the allocator's chunk holds
/// anyway), never by doubling: a run holds millions of tables that rarely change after their
/// element is built. An empty table allocates nothing. Not thread-safe, like the element that
/// holds it.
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

    /// An empty table of an element of class `owner` (null: a table of no element).
    explicit FieldTable(const ClassSpec *owner = nullptr) : owner_(reinterpret_cast<uintptr_t>(owner)) {}
    FieldTable(const FieldTable &) = delete;
    FieldTable &operator=(const FieldTable &) = delete;
    ~FieldTable() { clear(); }

    /// Lays an empty table out by its owner's class layout, when that layout can lay it out (else
    /// every field is kept with its name). False, with nothing changed, when the table already
    /// holds fields.
    bool use_layout();
    /// The class of the element that holds the table (as given to the constructor).
    const ClassSpec *owner() const {
        uintptr_t w = owner_ & ~kTags;
        if (owner_ & kSide) w = reinterpret_cast<const Side *>(w)->owner;
        return reinterpret_cast<const ClassSpec *>(w);
    }

    size_t size() const { return b_ ? count_bits(b_->present) + b_->nx : 0; }
    bool empty() const { return size() == 0; }
    /// Fields the table holds without growing its block (each further one counted as named).
    size_t capacity() const { return size() + (b_ ? free_bytes() / kNamedSlot : 0); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    value_type operator[](size_t i) const { return {sym_at(i), value_at(i)}; }
    value_type front() const { return (*this)[0]; }
    value_type back() const { return (*this)[size() - 1]; }

    /// Position of `s`, or `npos`.
    size_t index_of(Sym s) const;
    /// The value of `s` as it reads (a deferred slot's stand-in included), or null.
    const Value *find(Sym s) const {
        size_t i = index_of(s);
        return i == npos ? nullptr : &value_at(i);
    }
    /// Assigns `s`: an existing field keeps its place, a new one goes to the end (a field of the
    /// layout that no field follows yet takes its own place). A value that reads exactly as the
    /// class's value of a laid-out field is not stored.
    void assign(Sym s, Value v);
    /// Makes `s` a deferred field standing in with `standin`: a laid-out slot holding the layout's
    /// own stand-in for the field, else a marked named slot holding it. False, with
    /// nothing changed, when the field has a place in the layout with another stand-in: the caller
    /// then assigns the value made at once.
    bool assign_deferred(Sym s, Value standin);
    /// Makes position `i` hold `v` as the element's own value (a deferred slot is settled).
    void store_at(size_t i, Value v);
    /// Removes the field at position `i` (the fields after it move up) and hands its value back,
    /// for the caller to drop once it is done with the table: dropping a value may run code (a
    /// foreign value's finaliser) that reads or changes this table.
    [[nodiscard]] Value erase_at(size_t i);
    /// Removes `s`; false when it was not there.
    bool erase(Sym s);
    /// Room for `n` fields in all.
    void reserve(size_t n);
    /// Gives back the room beyond what the table holds (after building an element).
    void shrink_to_fit();
    void clear();

    Sym sym_at(size_t i) const;
    /// Whether slot `i` still holds a stand-in for its value.
    bool deferred(size_t i) const;
    /// The declaration that makes the deferred slot `i`, when the layout knows it.
    const FieldInit *deferred_decl(size_t i) const;
    /// Whether slot `i` is watched: a cache read it (see `watched_writes`), so a write to it counts.
    bool watched(size_t i) const;
    void set_watched(size_t i);
    /// Whether any slot is deferred.
    bool any_deferred() const {
        for (size_t i = 0, n = size(); i < n; ++i)
            if (deferred(i)) return true;
        return false;
    }

    static constexpr size_t npos = size_t(-1);
    const Value &value_at(size_t i) const;
    /// The value at `i` for change in place: a field holding its class's value gets a stored copy
    /// first. A deferred slot must be settled (`store_at`) before it is changed.
    Value &value_for_change(size_t i);

    /// Values the table stores, for tests and measurements (a field at its class's value stores none).
    size_t stored() const { return b_ ? count_bits(b_->stored) + b_->nx + held_aside() : 0; }
    /// Values held in the side block (made by reads since the main block last grew), for tests.
    size_t held_aside() const { return side() ? count_bits(side()->held) : 0; }

private:
    /// The marks of a deferred and of a watched named slot, kept in the top bits of its symbol
    /// (symbols stay far below them).
    static constexpr Sym kDeferred = Sym(1) << 31;
    static constexpr Sym kWatched = Sym(1) << 30;
    static constexpr Sym kMarks = kDeferred | kWatched;
    static constexpr size_t kNamedSlot = sizeof(Value) + sizeof(Sym);
    // The block: this header, the stored values of the layout's fields in layout order, then the
    // values of the named fields; their names fill the block from its far end backwards, so one
    // byte count is the room of both.
    struct Block {
        uint32_t present;  ///< layout slots that are own fields
        uint32_t stored;  ///< layout slots whose value is stored here
        /// Named fields: far fewer than the block's bytes could hold at 20 bytes each, which
        /// leaves the top bit spare for the mark of a table whose laid-out slots a cache read.
        uint32_t nx : 31;
        uint32_t watched : 1;
        uint32_t bytes;  ///< size of the block
    };
    static_assert(FieldLayout::kMaxSlots <= 32, "the layout's slots fit the masks");

    /// Values that reads made for laid-out deferred slots while the main block could not take them
    /// without moving its values: a block allocated on the first such read, never moved, with room
    /// for each slot that then stood in (`slots`), each at its rank among them. The table's owner
    /// word points here while it exists (the class moves into it), so tables without one pay nothing.
    struct Side {
        uintptr_t owner;  ///< the owner's class
        uint32_t slots;  ///< layout slots it has room for
        uint32_t held;  ///< layout slots whose value it holds (never none: an empty side block is freed)
        Value *vals() { return reinterpret_cast<Value *>(this + 1); }
        Value &at(size_t j) { return vals()[count_bits(slots & below(j))]; }
        static size_t bytes_for(uint32_t slots) { return sizeof(Side) + count_bits(slots) * sizeof(Value); }
    };
    Side *side() const { return (owner_ & kSide) ? reinterpret_cast<Side *>(owner_ & ~kTags) : nullptr; }
    /// Whether layout slot `j` holds its value in the side block.
    bool held(size_t j) const {
        const Side *s = side();
        return s && (s->held >> j & 1);
    }
    /// The side block, made (with room for every slot that still stands in) if there is none.
    Side &side_block();
    /// Drops the side block, which holds nothing, and gives the owner word its class back.
    void free_side(Side *s);

    Value *vals() const { return reinterpret_cast<Value *>(b_ + 1); }
    size_t nstored() const { return count_bits(b_->stored); }
    /// Name of named field `k` (with its mark).
    Sym &xsym(size_t k) const {
        return reinterpret_cast<Sym *>(reinterpret_cast<char *>(b_) + b_->bytes)[-1 - ptrdiff_t(k)];
    }
    size_t used_bytes() const { return sizeof(Block) + (nstored() + b_->nx) * sizeof(Value) + b_->nx * sizeof(Sym); }
    size_t free_bytes() const { return b_->bytes - used_bytes(); }
    /// Layout slot of position `i` (< the number of present slots).
    static size_t select(uint32_t mask, size_t i) {
        for (; i > 0; --i) mask &= mask - 1;
        return size_t(std::countr_zero(mask));
    }
    static uint32_t below(size_t j) { return (uint32_t(1) << j) - 1; }
    size_t npresent() const { return b_ ? count_bits(b_->present) : 0; }
    /// Index among the stored values of layout slot `j`.
    size_t stored_index(size_t j) const { return count_bits(b_->stored & below(j)); }
    size_t named_index(Sym s) const;
    /// At least `more` free bytes.
    void make_room(size_t more);
    void regrow(size_t bytes);
    /// Layout slot `j`, which is present, holds `v`; a value that reads as the class's is not stored.
    void set_slot(size_t j, Value v, bool elide);
    /// Layout slot `j` holds its class's value again; its stored value, if any, is handed back (see
    /// `erase_at`).
    [[nodiscard]] Value unstore(size_t j);
    void append_named(Sym s, Value v, bool deferred);
    [[nodiscard]] Value erase_named(size_t k);

    /// The layout of the table, or null when its fields are kept by name.
    inline const FieldLayout *layout() const;

    Block *b_ = nullptr;
    /// The owner's class (or, with `kSide`, the side block that holds it), and in bit 0 whether
    /// the table is laid out by its layout: the element holds no pointer of its own to its class,
    /// so an element is one word smaller.
    static constexpr uintptr_t kLaidOut = 1;
    static constexpr uintptr_t kSide = 2;
    static constexpr uintptr_t kTags = kLaidOut | kSide;
    uintptr_t owner_ = 0;
};

}  // namespace kiv
