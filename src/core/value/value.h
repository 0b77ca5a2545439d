// The tagged value that crosses every boundary and sits in every element field.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/assert.h"
#include "value/object.h"

namespace kiv {

class Element;  // the element layer's base class, a Referent; values never need its definition
class Value;
namespace detail {
struct ContainerRelease;
}

/// Date and time with microseconds, optionally with a fixed UTC offset (aware).
struct DateTime {
    // Narrow members keep a value (and so every element field) small.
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
    NoneType, Bool, Int, Real, Text, Bytes, List, Tuple, Dict, DateTime, TimeSpan, Element,
    Foreign,  ///< a foreign type; the instance test goes through the port
};

/// A value that only the binding layer can represent; the port supplies its text forms.
class Foreign : public Object {
public:
    virtual std::string str() const = 0;
    virtual std::string repr() const = 0;
    /// Name of the value's type, as the interpreter writes it in `<class '...'>`.
    virtual std::string type_name() const = 0;
    /// The interpreter's truth value of the value; objects are true unless their type says otherwise.
    virtual bool truthy() const { return true; }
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
    std::vector<Value> items;
    bool is_tuple = false;  ///< written with parentheses

    List() = default;
    List(const List &) = default;
    List(List &&) = default;
    List &operator=(const List &) = default;
    List &operator=(List &&) = default;
    /// Releases nested containers iteratively, so a deeply nested value cannot overflow the stack.
    ~List() override;
};

/// The items of a dictionary, read-only: the dictionary changes them only through its own
/// mutators, which keep its index in step.
class DictItems {
public:
    using value_type = std::pair<std::string, Value>;
    using const_iterator = std::vector<value_type>::const_iterator;

    const_iterator begin() const;
    const_iterator end() const;
    size_t size() const;
    const value_type &operator[](size_t i) const;
    const value_type &back() const;

private:
    friend class Dict;
    friend struct detail::ContainerRelease;
    DictItems() = default;
    DictItems(const DictItems &) = default;
    DictItems(DictItems &&) = default;
    DictItems &operator=(const DictItems &) = default;
    DictItems &operator=(DictItems &&) = default;
    std::vector<value_type> items_;
};

/// Insertion-ordered dictionary with text keys, as the interpreter's `dict` of texts.
class Dict : public Object {
public:
    /// The items in insertion order.
    DictItems items;

    Dict() = default;
    Dict(const Dict &) = default;
    Dict(Dict &&) = default;
    Dict &operator=(const Dict &) = default;
    Dict &operator=(Dict &&) = default;
    /// Releases nested containers iteratively, like `~List`.
    ~Dict() override;

    const Value *find(std::string_view key) const;
    /// The value of `key` for change in place (the keys stay as they are), or null.
    Value *find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    /// Insert or replace; a replaced key keeps its place.
    void set(std::string key, Value v);
    /// Appends an item whose key is not in the dictionary: for keys taken from a mapping whose keys
    /// are unique already, without the search that `set` makes.
    void append_new(std::string key, Value v);
    bool erase(std::string_view key);
    void clear();
    /// Room for `n` items without reallocation.
    void reserve(size_t n);
    size_t size() const;

private:
    /// Position of `key` in `items`, or `items.size()`; then, when the index was searched, the
    /// empty slot where the search ended goes to `free_slot`.
    size_t locate(std::string_view key, size_t *free_slot = nullptr) const;
    void rebuild_index() const;
    /// Enters the item just appended into the built index at the free `slot` of its key, or
    /// rebuilds the index when the items reallocated or the index is half full.
    void index_appended(size_t capacity_before, size_t slot) const;
    // Hash index over `items`, built on the first lookup of a dict that outgrew a linear scan and
    // kept in step by every mutator; empty while not built. Slots hold position + 1 (0 = empty).
    // Lookups are not thread-safe (they may build it).
    mutable std::vector<uint32_t> index_;
};

struct TypeRef {
    TypeTag tag = TypeTag::Object;
    Ref<ForeignType> foreign;  ///< set when tag == Foreign
    bool operator==(const TypeRef &o) const { return tag == o.tag && foreign == o.foreign; }
};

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
    None, Bool, Int, Real, Text, DateTime, TimeSpan, Bytes, List, Dict, Element, Type, Foreign
};

class Value {
public:
    using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, DateTime, TimeSpan,
                                 Bytes, Ref<List>, Ref<Dict>, ElementRef, TypeRef, Ref<Foreign>>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t(i)) {}
    Value(long i) : v_(int64_t(i)) {}
    Value(long long i) : v_(int64_t(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char *s) : v_(std::string(s)) {}
    Value(DateTime d) : v_(d) {}
    Value(TimeSpan t) : v_(t) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(Ref<List> l) : v_(std::move(l)) {}
    Value(Ref<Dict> d) : v_(std::move(d)) {}
    Value(ElementRef e) : v_(std::move(e)) {}
    Value(TypeRef t) : v_(std::move(t)) {}
    Value(TypeTag t) : v_(TypeRef{t, {}}) {}
    Value(Ref<Foreign> f) : v_(std::move(f)) {}

    static Value list(std::vector<Value> items = {});
    static Value tuple(std::vector<Value> items = {});
    static Value dict();

    Kind kind() const { return Kind(v_.index()); }
    bool is_none() const { return kind() == Kind::None; }
    bool is_bool() const { return kind() == Kind::Bool; }
    /// An integer in the interpreter's sense: booleans count.
    bool is_int() const { return kind() == Kind::Int || kind() == Kind::Bool; }
    bool is_real() const { return kind() == Kind::Real; }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_dict() const { return kind() == Kind::Dict; }
    bool is_element() const { return kind() == Kind::Element; }

    bool as_bool() const { return get<bool>(); }
    /// Integer value; booleans read as 0 and 1.
    int64_t as_int() const { return is_bool() ? int64_t(as_bool()) : get<int64_t>(); }
    double as_real() const { return get<double>(); }
    const std::string &as_text() const { return get<std::string>(); }
    const DateTime &as_datetime() const { return get<DateTime>(); }
    const TimeSpan &as_timespan() const { return get<TimeSpan>(); }
    const Bytes &as_bytes() const { return get<Bytes>(); }
    // Containers are shared, so a const value still hands out its container for change; nanobind's
    // ref is deep-const, hence the casts.
    List &as_list() const { return *const_cast<List *>(get<Ref<List>>().get()); }
    Dict &as_dict() const { return *const_cast<Dict *>(get<Ref<Dict>>().get()); }
    template <class E = Element> E *as_element() const { return get<ElementRef>().template get<E>(); }
    const TypeRef &as_type() const { return get<TypeRef>(); }
    Foreign &as_foreign() const { return *const_cast<Foreign *>(get<Ref<Foreign>>().get()); }
    const Storage &storage() const { return v_; }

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

private:
    /// The payload of kind T. Reading a value as a kind it does not hold is a bug of the caller,
    /// which checks the kind first.
    template <class T> const T &get() const {
        const T *p = std::get_if<T>(&v_);
        KIV_ASSERT(p, "a value is read as the kind it holds");
        return *p;
    }

    Storage v_;
};

// Defined here, where Value is complete: clang instantiates the pair type at the member's body.
inline size_t Dict::size() const { return items.size(); }
inline DictItems::const_iterator DictItems::begin() const { return items_.begin(); }
inline DictItems::const_iterator DictItems::end() const { return items_.end(); }
inline size_t DictItems::size() const { return items_.size(); }
inline const DictItems::value_type &DictItems::operator[](size_t i) const { return items_[i]; }
inline const DictItems::value_type &DictItems::back() const { return items_.back(); }

/// Text form of a type tag as the interpreter prints the type object (`<class 'int'>`).
std::string type_str(const TypeRef &t);

/// The interpreter's `repr` of a text (quote choice and escapes).
std::string repr_text(std::string_view utf8);
/// The interpreter's `repr` of a real (shortest round trip, exponent switch, inf/nan).
std::string repr_real(double d);

}  // namespace kiv
