// The tagged value that crosses every boundary and sits in every element field.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/assert.h"
#include "value/blocks.h"
#include "value/object.h"

namespace kiv {

class Element;  // the element layer's base class, a Referent; values never need its definition
class Value;
namespace detail {
struct ContainerRelease;
}

/// Date and time with microseconds, optionally with a fixed UTC offset (aware).
struct DateTime {
    // The readable form; a value holds it packed into one word beside its offset.
    int32_t year = 1;
    uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int32_t microsecond = 0;
    std::optional<int64_t> utcoffset_us;  ///< set for an aware date-time

    /// Microseconds since 0001-01-01T00:00:00 of the wall clock (offset not applied).
    int64_t wall_us() const;
    static DateTime from_wall_us(int64_t us, std::optional<int64_t> offset = std::nullopt);
    bool operator==(const DateTime &) const = default;
};

/// Time span in microseconds (the interpreter normalises to days, seconds, microseconds).
struct TimeSpan {
    int64_t us = 0;
    bool operator==(const TimeSpan &) const = default;
};

struct Bytes {
    std::string data;
    bool operator==(const Bytes &) const = default;
};

/// Native type tags: what an argument definition names as a type.
enum class TypeTag : uint8_t {
    Object,  ///< matches everything
    NoneType,
    Bool,
    Int,
    Real,
    Text,
    Bytes,
    List,
    Tuple,
    Dict,
    DateTime,
    TimeSpan,
    Element,
    Foreign,  ///< a foreign type; the instance test goes through the port
};

struct TypeRef;

/// A value that only the binding layer can represent; the port supplies its text forms.
class Foreign : public Object {
public:
    virtual std::string str() const = 0;
    virtual std::string repr() const = 0;
    /// Name of the value's type, as the interpreter writes it in `<class '...'>`.
    virtual std::string type_name() const = 0;
    /// The interpreter's truth value of the value; objects are true unless their type says otherwise.
    virtual bool truthy() const { return true; }
    /// For a mapping (one whose keys are not all texts, which the core holds as foreign), appends
    /// its items in their order and returns true; false, with nothing appended, for any other value
    /// or when the items cannot be read.
    virtual bool mapping_items(std::vector<std::pair<Value, Value>> &) const { return false; }
    /// For a mapping, sets the entry `key` to `v` in place as the interpreter's item assignment does
    /// and returns true; an assignment that fails raises what it raised (a read-only mapping
    /// refuses it). False, with nothing changed, for any other value.
    virtual bool set_mapping_entry(std::string_view, const Value &) { return false; }
    /// For a mapping, reads entry `key` as the interpreter's `key in m` and `m[key]` do into `out`
    /// (empty when there is none), holding the very object it answers, and returns true; a read
    /// that fails raises what it raised. False, with `out` untouched, for any other value.
    virtual bool read_mapping_entry(std::string_view, std::optional<Value> & /*out*/) const { return false; }
    /// For a mapping, removes entry `key` as the interpreter's `del m[key]` does and returns true;
    /// a removal that fails raises what it raised. False for any other value.
    virtual bool erase_mapping_entry(std::string_view) { return false; }
    /// For a mapping whose type takes no item assignment (a read-only one), raises what the
    /// interpreter's item assignment would; nothing for any other value. Lets an operation refuse
    /// before it changes anything.
    virtual void check_item_assignment() const {}
    /// The interpreter's `self == other` (`other == self` with `reflected`), its own `__eq__`
    /// included; a comparison that fails raises its error, as `==` does. May run code of the
    /// interpreter, which may change anything: a caller holds what it needs afterwards.
    virtual bool interpreter_equals(const Value & /*other*/, bool /*reflected*/) const { return false; }
    /// A value whose `==` is the interpreter's text equality, as its text: `self == other` is then
    /// `text == other`'s text for any other such value or text, and no code runs to say so.
    struct TextEquality {
        std::string_view text;  ///< UTF-8, valid while the value lives
        const void *cls;  ///< the value's class, to tell classes apart
    };
    /// For a text of a class that keeps the text's comparison, its text; nothing for any other value
    /// (or a text with no UTF-8 form). Runs no code of the interpreter; the answer holds while the
    /// class keeps that comparison, so a cache built on it asks again.
    virtual std::optional<TextEquality> text_equality() const { return std::nullopt; }
    /// The value's own type: a native tag when its type is one of the core's, else a foreign type.
    virtual TypeRef type() const;
    /// Whether the value is an instance of the interpreter's type that the native tag `t` names,
    /// as the interpreter's instance test says (an integer past 64 bits is an integer, a mapping
    /// whose keys are not all texts a dictionary).
    virtual bool is_instance_of(TypeTag) const { return false; }
    /// For a list or tuple of any class (held as foreign when it nests too deep or is a subclass)
    /// or another mutable sequence (a deque), appends its items and returns true, with `is_tuple`
    /// set; false, with nothing appended, for any other value.
    virtual bool sequence_items(std::vector<Value> &, bool & /*is_tuple*/) const { return false; }
};

/// A foreign type used in an argument definition (a Python class the core does not know).
class ForeignType : public Object {
public:
    /// Whether `v` is an instance of this type.
    virtual bool is_instance(const Value &v) const = 0;
    virtual std::string str() const = 0;
};

class List : public Object {
public:
    KIV_POOLED_BLOCKS
    std::vector<Value> items;
    bool is_tuple = false;  ///< written with parentheses
    /// A cache indexes the list (see `watched_writes`): whoever changes `items` other than by
    /// appending at the end calls `note_watched_write()` when this is set.
    bool watched = false;

    List() = default;
    /// A copy or a moved-into list is not watched: the mark belongs to the list that was indexed.
    List(const List &o);
    List(List &&o) noexcept;
    List &operator=(const List &o);
    List &operator=(List &&o) noexcept;
    /// Releases nested containers iteratively, so a deeply nested value cannot overflow the stack.
    ~List() override;

    /// Removes item `i` and hands it back, for the caller to drop once it is done with the list:
    /// dropping a value may run code (a foreign value's finaliser) that changes this list.
    [[nodiscard]] Value take(size_t i);
    /// Removes every item and hands them back, as `take` does.
    [[nodiscard]] std::vector<Value> take_all();
};

/// A dictionary key in one word: a text of up to 6 bytes held inline (the names of attributes and
/// entries that a run repeats by the million: begin, size, mode, file, line), a longer one in a
/// heap block that holds its length; always followed by a NUL, so `c_str()` works. Converts to
/// `std::string_view` and `std::string`, so code written against a `std::string` key keeps
/// working. Like a value, it holds no pointer into itself.
class TextKey {
public:
    static constexpr size_t kInline = 6;

    TextKey() noexcept { set_empty(); }
    TextKey(std::string_view s);
    TextKey(const char *s) : TextKey(std::string_view(s)) {}
    TextKey(const std::string &s) : TextKey(std::string_view(s)) {}
    TextKey(const TextKey &o) : TextKey(o.view()) {}
    TextKey(TextKey &&o) noexcept {
        std::memcpy(b_, o.b_, sizeof b_);
        o.set_empty();
    }
    TextKey &operator=(const TextKey &o) { return *this = TextKey(o); }
    TextKey &operator=(TextKey &&o) noexcept {
        if (this != &o) {
            TextKey old(std::move(*this));
            std::memcpy(b_, o.b_, sizeof b_);
            o.set_empty();
        }
        return *this;
    }
    ~TextKey() {
        if (heap()) blocks::give(heap_block(), sizeof(uint64_t) + size() + 1);
    }

    const char *data() const { return heap() ? heap_block() + sizeof(uint64_t) : reinterpret_cast<const char *>(b_); }
    const char *c_str() const { return data(); }
    size_t size() const {
        if (!heap()) return b_[7] & ~kInlineMark;
        uint64_t n;
        std::memcpy(&n, heap_block(), sizeof n);
        return size_t(n);
    }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {data(), size()}; }
    operator std::string_view() const { return view(); }
    operator std::string() const { return std::string(view()); }
    /// An owned copy.
    std::string str() const { return std::string(view()); }

    friend bool operator==(const TextKey &a, const TextKey &b) { return a.view() == b.view(); }
    friend bool operator==(const TextKey &a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const TextKey &a, const char *b) { return a.view() == b; }
    friend bool operator==(const TextKey &a, const std::string &b) { return a.view() == b; }
    friend std::string operator+(const std::string &a, const TextKey &b) { return a + std::string(b.view()); }
    friend std::string operator+(const char *a, const TextKey &b) { return std::string(a).append(b.view()); }
    friend std::string operator+(const TextKey &a, const char *b) { return std::string(a.view()).append(b); }
    friend std::string operator+(const TextKey &a, const std::string &b) { return std::string(a.view()).append(b); }
    friend std::ostream &operator<<(std::ostream &o, const TextKey &k) { return o << k.view(); }

private:
    static constexpr unsigned char kInlineMark = 0x80;
    bool heap() const { return !(b_[7] & kInlineMark); }
    void set_empty() noexcept {
        std::memset(b_, 0, sizeof b_);
        b_[7] = kInlineMark;
    }
    char *heap_block() const {
        char *p;
        std::memcpy(&p, b_, sizeof p);
        return p;
    }
    // Inline: the bytes and a NUL in 0-6, the length with kInlineMark in 7. Heap: the block's
    // address as it is (a user address never has the mark's bit in its top byte), so that leak
    // checkers see the block referenced; the block holds the length, the bytes and a NUL.
    alignas(8) unsigned char b_[8];
};
static_assert(sizeof(TextKey) == 8, "a key is one word");

/// The items of a dictionary, read-only: the dictionary changes them only through its own
/// mutators, which keep its index in step. One heap block of (key, value) pairs, 24 bytes each; a
/// block of more items than a linear search suits starts with the word that holds the dictionary's
/// hash index, so that a small dictionary (most of them) carries no room for one.
class DictItems {
public:
    using value_type = std::pair<TextKey, Value>;
    using const_iterator = const value_type *;
    /// Up to this many items are searched in order; a larger block holds the index word.
    static constexpr size_t kLinearMax = 8;

    const_iterator begin() const;
    const_iterator end() const;
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const value_type &operator[](size_t i) const;
    const value_type &back() const;

private:
    friend class Dict;
    friend struct detail::ContainerRelease;
    DictItems() = default;
    DictItems(const DictItems &o);
    DictItems(DictItems &&o) noexcept
        : items_(std::exchange(o.items_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    DictItems &operator=(const DictItems &o) { return *this = DictItems(o); }
    DictItems &operator=(DictItems &&o) noexcept {
        std::swap(items_, o.items_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
        return *this;
    }
    ~DictItems();

    value_type &at(size_t i);
    size_t capacity() const { return cap_ & ~kWatched; }
    bool watched() const { return (cap_ & kWatched) != 0; }
    void set_watched(bool on) { cap_ = on ? (cap_ | kWatched) : (cap_ & ~kWatched); }
    void emplace_back(TextKey key, Value v);
    void erase(size_t i);
    void clear();
    void reserve(size_t n);
    /// Bytes before the items in a block of `capacity` items.
    static size_t prefix(size_t capacity) { return capacity > kLinearMax ? sizeof(uint32_t *) : 0; }
    /// The index of the dictionary (null while not built), in a block that holds more items than
    /// `kLinearMax`; none for a smaller one.
    uint32_t *index() const { return capacity() > kLinearMax ? index_word() : nullptr; }
    /// Replaces the index (the block must hold more than `kLinearMax` items); frees the old one.
    void set_index(uint32_t *ix) const;
    uint32_t *&index_word() const { return reinterpret_cast<uint32_t **>(items_)[-1]; }
    /// Frees the block and the index it holds; the items must be destroyed already.
    void release_block() noexcept;

    /// The mark of a watched dictionary, kept in the top bit of the capacity (no block gets near it).
    static constexpr uint32_t kWatched = uint32_t(1) << 31;
    value_type *items_ = nullptr;
    uint32_t size_ = 0, cap_ = 0;
};

/// Insertion-ordered dictionary with text keys, as the interpreter's `dict` of texts.
class Dict : public Object {
public:
    KIV_POOLED_BLOCKS
    /// The items in insertion order.
    DictItems items;

    Dict() = default;
    Dict(const Dict &o) : Object(), items(o.items) {}
    Dict(Dict &&o) noexcept : Object(), items(std::move(o.items)) { items.set_watched(false); }
    Dict &operator=(const Dict &o) { return *this = Dict(o); }
    Dict &operator=(Dict &&o) noexcept {
        // The mark stays with each dictionary, not with the items that move between them.
        bool mine = watched(), theirs = o.watched();
        // Each index moves with the items it indexes.
        items = std::move(o.items);
        items.set_watched(mine);
        o.items.set_watched(theirs);
        touched();
        return *this;
    }
    /// Releases nested containers iteratively, like `~List`.
    ~Dict() override;

    const Value *find(std::string_view key) const;
    /// The value of `key` for change in place (the keys stay as they are), or null.
    Value *find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    /// Insert or replace; a replaced key keeps its place.
    void set(std::string_view key, Value v);
    /// Appends an item whose key is not in the dictionary: for keys taken from a mapping whose keys
    /// are unique already, without the search that `set` makes.
    void append_new(std::string_view key, Value v);
    bool erase(std::string_view key);
    /// Removes every item. They are dropped once the dictionary is empty, so that code run by
    /// dropping one (a foreign value's finaliser) finds it empty and may fill it again.
    void clear();
    /// Room for `n` items without reallocation.
    void reserve(size_t n);
    size_t size() const { return items.size(); }
    /// Whether a cache reads this dictionary (see `watched_writes`); every mutator, the non-const
    /// `find` included, then advances that count.
    bool watched() const { return items.watched(); }
    void watch() { items.set_watched(true); }

private:
    void touched() const {
        if (watched()) note_watched_write();
    }
    /// Position of `key` in `items`, or `items.size()`; then, when the index was searched, the
    /// empty slot where the search ended goes to `free_slot`.
    size_t locate(std::string_view key, size_t *free_slot = nullptr) const;
    void rebuild_index() const;
    /// Enters the item just appended into the built index at the free `slot` of its key, or
    /// rebuilds the index when the items reallocated or the index is half full.
    void index_appended(size_t capacity_before, size_t slot) const;
    // Hash index over `items` (kept in their block, see `DictItems`), built on the first lookup of
    // a dict that outgrew a linear scan and kept in step by every mutator; null while not built.
    // Slots hold position + 1 (0 = empty). Lookups are not thread-safe (they may build it).
    // Slot 0 holds the number of slots that follow.
    uint32_t *index() const { return items.index(); }
    void drop_index() {
        if (items.index()) items.set_index(nullptr);
    }
    size_t index_slots() const { return index() ? index()[0] : 0; }
};

/// Records the keys looked up in one dictionary (by `find`, `contains` or `erase`) while it lives,
/// less those that were set before they were read: what a request handler reads from the request
/// that it was given, seen from outside the handler, so that a test can hold each method's declared
/// keys to what its handler really reads. One at a time.
class KeyLookups {
public:
    explicit KeyLookups(const Dict &watched);
    ~KeyLookups();
    KeyLookups(const KeyLookups &) = delete;
    KeyLookups &operator=(const KeyLookups &) = delete;
    /// The keys looked up so far, each once, in the order of their first lookup.
    const std::vector<std::string> &keys() const { return keys_; }
    /// What the watched dictionary's lookups tell the record: `key` read, or set (`writes`).
    static void note(KeyLookups &to, std::string_view key, bool writes);

private:
    std::vector<std::string> keys_, written_;
};

/// A walk of a dictionary's entries in order, between whose steps code may change the dictionary (a
/// value's text form, a comparison): as the interpreter's walk of its dictionary's entries, it goes
/// on after the entry it gave last, wherever a change moved that entry; after one removed it, at the
/// entry that followed it, when that is still there.
class DictCursor {
public:
    /// Position in `d` of the next entry; `d.size()` at the end.
    size_t next(const Dict &d);
    /// Marks entry `i`, as `next` answered it, given; `may_change` when code can run before the
    /// next step (only then are keys kept to find the place again).
    void took(const Dict &d, size_t i, bool may_change = true);

private:
    size_t next_ = 0;
    bool kept_ = false, has_after_ = false;
    std::string key_, after_;
};

struct TypeRef {
    TypeTag tag = TypeTag::Object;
    Ref<ForeignType> foreign;  ///< set when tag == Foreign
    bool operator==(const TypeRef &o) const { return tag == o.tag && foreign == o.foreign; }
};

inline TypeRef Foreign::type() const { return {TypeTag::Foreign, {}}; }

/// What an element reference points at, as far as values are concerned: an object that writes its
/// own representation and names its class. The element layer derives its base class from it, so
/// values hold elements without depending on the element layer.
class Referent : public Object {
public:
    /// The representation form (the interpreter's `repr`).
    virtual std::string repr() const = 0;
    /// Module path and class name, as the interpreter gives the full name of a class.
    virtual std::string class_full_name() const = 0;
};

struct ElementRef {
    Ref<Object> obj;  ///< always a Referent
    const Referent *referent() const { return static_cast<const Referent *>(obj.get()); }
    /// The element. `E` is named here but defined by the element layer: the cast is made where an
    /// element is used, and so its class complete.
    template <class E = Element> E *get() const { return static_cast<E *>(const_cast<Object *>(obj.get())); }
    bool operator==(const ElementRef &o) const { return obj == o.obj; }
};

enum class Kind : uint8_t {
    None,
    Bool,
    Int,
    Real,
    Text,
    DateTime,
    TimeSpan,
    Bytes,
    List,
    Dict,
    Element,
    Type,
    Foreign,
    /// A few plain values in one block: how an element keeps a child that differs from a new one
    /// only in those values, in the child's place (see `Element::pack_child`). Lives only in a
    /// field table, which makes the child again before anyone else reads the field.
    Packed
};

/// A view of a text value's UTF-8 bytes. It converts to `std::string` where a caller needs an owned
/// text, so code written against a `const std::string &` keeps working. The view lives as long as the
/// value it was read from, unchanged.
class TextView : public std::string_view {
public:
    using std::string_view::string_view;
    constexpr TextView(std::string_view s) noexcept : std::string_view(s) {}
    operator std::string() const { return std::string(data(), size()); }
    /// An owned copy.
    std::string str() const { return std::string(data(), size()); }
    TextView substr(size_t pos = 0, size_t n = npos) const { return TextView(std::string_view::substr(pos, n)); }
};
inline std::string operator+(const std::string &a, TextView b) { return std::string(a).append(b); }
inline std::string operator+(std::string &&a, TextView b) { return std::move(a.append(b)); }
inline std::string operator+(TextView a, const std::string &b) { return std::string(a).append(b); }
inline std::string operator+(const char *a, TextView b) { return std::string(a).append(b); }
inline std::string operator+(TextView a, const char *b) { return std::string(a).append(b); }
inline std::string operator+(TextView a, TextView b) { return std::string(a).append(b); }
inline std::string operator+(char a, TextView b) { return std::string(1, a).append(b); }
inline std::string operator+(TextView a, char b) { return std::string(a) + b; }

/// The tagged value: 16 bytes, so that a field slot, a list item and a dictionary item stay small.
///
/// Layout: byte 0 is the kind; bytes 8-15 hold the payload (an integer, a real, a packed date-time
/// or a pointer); bytes 1-7 hold what the kind needs beside it. A text of up to `kInlineText` bytes
/// lives in bytes 2-15 with its length in byte 1; a longer one is a heap block of its bytes with the
/// length in bytes 2-7. A date-time is packed into the payload with its offset in bytes 2-7, unless
/// its parts do not fit (then it is boxed). No member points into the value itself, so a value may be
/// moved by copying its bytes (the element's field table relies on that).
class Value {
public:
    /// Longest text held inside the value without a heap block.
    static constexpr size_t kInlineText = 14;

    Value() noexcept { clear_bytes(); }
    Value(std::nullptr_t) noexcept { clear_bytes(); }
    Value(bool b) noexcept {
        init(Kind::Bool);
        b_[8] = b;
    }
    Value(int i) noexcept : Value(int64_t(i)) {}
    Value(long i) noexcept {
        init(Kind::Int);
        store<int64_t>(8, int64_t(i));
    }
    Value(long long i) noexcept {
        init(Kind::Int);
        store<int64_t>(8, int64_t(i));
    }
    Value(double d) noexcept {
        init(Kind::Real);
        store<double>(8, d);
    }
    Value(const std::string &s) { init_text(s); }
    Value(std::string_view s) { init_text(s); }
    Value(TextView s) { init_text(s); }
    Value(const char *s) { init_text(std::string_view(s)); }
    Value(const DateTime &d);
    Value(TimeSpan t) noexcept {
        init(Kind::TimeSpan);
        store<int64_t>(8, t.us);
    }
    Value(Bytes b);
    Value(const Ref<List> &l) noexcept { init_object(Kind::List, l.get()); }
    Value(const Ref<Dict> &d) noexcept { init_object(Kind::Dict, d.get()); }
    Value(const ElementRef &e) noexcept { init_object(Kind::Element, e.obj.get()); }
    Value(const TypeRef &t) noexcept;
    Value(TypeTag t) noexcept : Value(TypeRef{t, {}}) {}
    Value(const Ref<Foreign> &f) noexcept { init_object(Kind::Foreign, f.get()); }

    Value(const Value &o) { copy_from(o); }
    Value(Value &&o) noexcept {
        std::memcpy(b_, o.b_, sizeof b_);
        o.clear_bytes();
    }
    Value &operator=(const Value &o) {
        if (this != &o) {
            Value tmp(o);
            *this = std::move(tmp);
        }
        return *this;
    }
    Value &operator=(Value &&o) noexcept {
        if (this != &o) {
            // The old payload goes last: it may own the container that `o` lives in.
            Value old(std::move(*this));
            std::memcpy(b_, o.b_, sizeof b_);
            o.clear_bytes();
        }
        return *this;
    }
    ~Value() { release(); }

    static Value list(std::vector<Value> items = {});
    static Value tuple(std::vector<Value> items = {});
    static Value dict();
    /// A packed record of the `n` values at `vals` (at most `kMaxPacked`), moved from there.
    static Value packed(Value *vals, size_t n);
    static constexpr size_t kMaxPacked = 8;

    Kind kind() const { return Kind(b_[0]); }
    bool is_none() const { return kind() == Kind::None; }
    bool is_bool() const { return kind() == Kind::Bool; }
    /// An integer in the interpreter's sense: booleans count.
    bool is_int() const { return kind() == Kind::Int || kind() == Kind::Bool; }
    bool is_real() const { return kind() == Kind::Real; }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_dict() const { return kind() == Kind::Dict; }
    bool is_element() const { return kind() == Kind::Element; }

    bool as_bool() const { return expect(Kind::Bool), b_[8] != 0; }
    /// Integer value; booleans read as 0 and 1.
    int64_t as_int() const { return is_bool() ? int64_t(b_[8] != 0) : (expect(Kind::Int), load<int64_t>(8)); }
    double as_real() const { return expect(Kind::Real), load<double>(8); }
    /// The text's bytes; valid while this value lives unchanged.
    TextView as_text() const {
        expect(Kind::Text);
        if (b_[1] != kHeapText) return TextView(reinterpret_cast<const char *>(b_ + 2), b_[1]);
        return TextView(load<const char *>(8) + kTextHeader, heap_size());
    }
    /// The date-time (a copy: it is stored packed).
    DateTime as_datetime() const;
    TimeSpan as_timespan() const { return expect(Kind::TimeSpan), TimeSpan{load<int64_t>(8)}; }
    const Bytes &as_bytes() const { return expect(Kind::Bytes), *load<const Bytes *>(8); }
    // Containers are shared, so a const value still hands out its container for change.
    List &as_list() const { return expect(Kind::List), *static_cast<List *>(object()); }
    Dict &as_dict() const { return expect(Kind::Dict), *static_cast<Dict *>(object()); }
    template <class E = Element> E *as_element() const { return expect(Kind::Element), static_cast<E *>(object()); }
    /// The element reference (a new reference to the same object).
    ElementRef as_element_ref() const { return expect(Kind::Element), ElementRef{Ref<Object>(object())}; }
    /// The type (a copy: the tag and the foreign type are stored apart).
    TypeRef as_type() const;
    Foreign &as_foreign() const { return expect(Kind::Foreign), *static_cast<Foreign *>(object()); }
    /// The values of a packed record, and their number.
    const Value *packed_values() const { return expect(Kind::Packed), load<const Value *>(8); }
    size_t packed_size() const { return expect(Kind::Packed), b_[1]; }

    /// The interpreter's truth value (None, False, 0, 0.0, empty text/bytes/list/dict are false).
    bool truthy() const;
    /// The interpreter's `==` for native kinds (1 == 1.0 == True; containers compared by content).
    bool equals(const Value &o) const;

    /// The interpreter's `str` of the value.
    std::string str() const;
    /// The interpreter's `repr` of the value.
    std::string repr() const;
    /// Appends `str()` to `out` (no temporary string for the whole value).
    void append_str(std::string &out) const;
    /// Appends `repr()` to `out`.
    void append_repr(std::string &out) const;
    /// The text that the interpreter's `type(v)` prints inside `<class '...'>`.
    std::string type_name() const;

    /// Whether the text is held inside the value (no heap block); for tests and measurements.
    bool text_inline() const { return is_text() && b_[1] != kHeapText; }
    /// Whether two values hold the one heap block of a text (copies share it); for tests.
    bool shares_text_with(const Value &o) const {
        return is_text() && o.is_text() && !text_inline() && !o.text_inline() &&
               load<const char *>(8) == o.load<const char *>(8);
    }
    /// Makes a long text share the block of an equal text that was shared this way a short while ago
    /// on this thread, so that texts a run repeats (log-file paths, names, file names) are held
    /// once however many elements store them. Any other value is left as it is.
    void share_text();

private:
    static constexpr uint8_t kHeapText = 0xFF;
    /// A long text's block: a count of the values sharing it (copies share, the text never
    /// changes), then the bytes.
    static constexpr size_t kTextHeader = sizeof(uint32_t);
    static constexpr uint8_t kAware = 1, kBoxed = 2;  // date-time flags in byte 1

    template <class T> T load(size_t at) const {
        T t;
        std::memcpy(&t, b_ + at, sizeof t);
        return t;
    }
    template <class T> void store(size_t at, T t) { std::memcpy(b_ + at, &t, sizeof t); }
    void clear_bytes() { std::memset(b_, 0, sizeof b_); }
    void init(Kind k) {
        clear_bytes();
        b_[0] = uint8_t(k);
    }
    /// Holds a new reference to `o`.
    void init_object(Kind k, const Object *o) {
        init(k);
        store<Object *>(8, const_cast<Object *>(o));
        if (o) o->inc_ref();
    }
    /// The object of a reference-counted kind (may be null for an element reference).
    Object *object() const { return load<Object *>(8); }
    /// Reading a value as a kind it does not hold is a bug of the caller, which checks the kind first.
    void expect(Kind k) const { KIV_ASSERT(kind() == k, "a value is read as the kind it holds"); }
    size_t heap_size() const {
        uint64_t n = 0;
        std::memcpy(&n, b_ + 2, 6);
        return size_t(n);
    }
    void init_text(std::string_view s);
    void copy_from(const Value &o);
    /// Drops what the value owns; the bytes are left as they were.
    void release() noexcept {
        if (kind() > Kind::TimeSpan || (kind() == Kind::Text && b_[1] == kHeapText) ||
            (kind() == Kind::DateTime && (b_[1] & kBoxed)))
            release_slow();
    }
    void release_slow() noexcept;

    alignas(8) unsigned char b_[16];
};

static_assert(sizeof(Value) == 16, "a value is two words");

// Defined here, where Value is complete.
inline DictItems::const_iterator DictItems::begin() const { return items_; }
inline DictItems::const_iterator DictItems::end() const { return items_ + size_; }
inline const DictItems::value_type &DictItems::operator[](size_t i) const { return items_[i]; }
inline const DictItems::value_type &DictItems::back() const { return items_[size_ - 1]; }
inline DictItems::value_type &DictItems::at(size_t i) { return items_[i]; }

/// The items of a list for a walk that may run code which changes the list (a text form, an
/// instance test, an element's method written in Python): `for (const Value &item : held_items(l))`.
/// The list is held; each item is read when the walk gets to its position, as a copy that the walk
/// holds, and the walk ends at the end of the list as it is then, as the interpreter's walks do.
/// Walks that keep their place themselves (a stack of frames) read by index: `size()` and `[i]`
/// answer the list as it is at that moment.
class HeldItems {
public:
    struct End {};
    class Iterator {
    public:
        Value operator*() const { return list_->items[i_]; }
        Iterator &operator++() { return ++i_, *this; }
        bool operator!=(End) const { return list_ && i_ < list_->items.size(); }

    private:
        friend class HeldItems;
        explicit Iterator(const Ref<List> &l) : list_(l) {}
        Ref<List> list_;
        size_t i_ = 0;
    };
    /// No items.
    HeldItems() = default;
    explicit HeldItems(const List &l) : list_(const_cast<List *>(&l)) {}
    Iterator begin() const { return Iterator(list_); }
    End end() const { return {}; }
    size_t size() const { return list_ ? list_->items.size() : 0; }
    bool empty() const { return size() == 0; }
    /// A copy of item `i`, or none when the list no longer reaches that far.
    Value operator[](size_t i) const { return i < size() ? list_->items[i] : Value(); }

private:
    Ref<List> list_;
};
inline HeldItems held_items(const List &l) { return HeldItems(l); }
/// The items of `v` when it holds a list (a tuple included), else none.
inline HeldItems held_items(const Value &v) { return v.is_list() ? HeldItems(v.as_list()) : HeldItems(); }

/// Text form of a type tag as the interpreter prints the type object (`<class 'int'>`).
std::string type_str(const TypeRef &t);

/// The interpreter's `repr` of a text (quote choice and escapes).
std::string repr_text(std::string_view utf8);
/// The interpreter's `repr` of a real (shortest round trip, exponent switch, inf/nan).
std::string repr_real(double d);

/// The entry `key` of a mapping: a dictionary, or a foreign mapping whose keys are not all texts;
/// nullopt when there is none or `m` is no mapping.
std::optional<Value> mapping_entry(const Value &m, std::string_view key);

}  // namespace kiv
