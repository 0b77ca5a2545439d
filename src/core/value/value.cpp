// The value model: construction, truth, and the release of nested containers without recursion.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "value/value-internal.h"

namespace kiv {

using detail::is_container;

/// Moves nested containers out of dying ones, so that releasing a deep value never recurses.
struct detail::ContainerRelease {
    /// If `v` holds the last reference to a container that holds containers, moves the container's
    /// items into `pending`, so that dropping `v` no longer recurses. Shared containers are left
    /// alone; a container of scalars is dropped as it is, its release is one level deep anyway.
    static void hollow_out(Value &v, std::vector<Value> &pending) {
        if (v.kind() == Kind::List) {
            List &l = v.as_list();
            if (l.ref_count() != 1 || std::none_of(l.items.begin(), l.items.end(), is_container)) return;
            for (Value &item : l.items) pending.push_back(std::move(item));
            l.items.clear();
        } else if (v.kind() == Kind::Dict) {
            Dict &d = v.as_dict();
            std::span<DictItems::value_type> items(d.items.items_, d.items.size_);
            if (d.ref_count() != 1 ||
                std::none_of(items.begin(), items.end(), [](const auto &kv) { return is_container(kv.second); }))
                return;
            for (auto &item : items) pending.push_back(std::move(item.second));
            d.clear();
        }
    }

    /// Called with the items of a dying container: afterwards none of them owns a non-empty
    /// container, so the member destructors that run next go one level deep at most.
    template <typename Items, typename Get> static void release_nested(Items &items, Get get) {
        std::vector<Value> pending;
        for (auto &item : items) hollow_out(get(item), pending);
        while (!pending.empty()) {
            Value v = std::move(pending.back());
            pending.pop_back();
            hollow_out(v, pending);
        }
    }
};

List::List(const List &o) : Object(), items(o.items), is_tuple(o.is_tuple) {}
List::List(List &&o) noexcept : Object(), items(std::move(o.items)), is_tuple(o.is_tuple) {}
List &List::operator=(const List &o) { return *this = List(o); }
List &List::operator=(List &&o) noexcept {
    items = std::move(o.items);
    is_tuple = o.is_tuple;
    if (watched) note_watched_write();
    return *this;
}

Value List::take(size_t i) {
    Value gone(std::move(items[i]));
    items.erase(items.begin() + std::ptrdiff_t(i));  // moves only what is left: nothing is dropped here
    return gone;
}

std::vector<Value> List::take_all() { return std::exchange(items, {}); }

List::~List() {
    if (watched) note_watched_write();  // a cache may know it by its address, which a new list can take
    detail::ContainerRelease::release_nested(items, [](Value &v) -> Value & { return v; });
}

Dict::~Dict() {
    std::span<DictItems::value_type> all(items.items_, items.size_);
    detail::ContainerRelease::release_nested(all, [](DictItems::value_type &kv) -> Value & { return kv.second; });
}

// ---------------------------------------------------------------------------------------------
// Storage of the compact value.

namespace {

// Packed date-time: 20 bits of microseconds, 6 of seconds, 6 of minutes, 5 of hours, 5 of days,
// 4 of months, 14 of years; offsets within 48 bits.
constexpr int64_t kMaxPackedOffset = (int64_t(1) << 47) - 1;

bool packable(const DateTime &d) {
    return d.year >= 0 && d.year < (1 << 14) && d.month < 16 && d.day < 32 && d.hour < 32 && d.minute < 64 &&
           d.second < 64 && d.microsecond >= 0 && d.microsecond < (1 << 20) &&
           (!d.utcoffset_us || (*d.utcoffset_us <= kMaxPackedOffset && *d.utcoffset_us >= -kMaxPackedOffset));
}

uint64_t pack(const DateTime &d) {
    return uint64_t(d.microsecond) | uint64_t(d.second) << 20 | uint64_t(d.minute) << 26 | uint64_t(d.hour) << 32 |
           uint64_t(d.day) << 37 | uint64_t(d.month) << 42 | uint64_t(d.year) << 46;
}

DateTime unpack(uint64_t p) {
    DateTime d;
    d.microsecond = int32_t(p & 0xFFFFF);
    d.second = uint8_t(p >> 20 & 63);
    d.minute = uint8_t(p >> 26 & 63);
    d.hour = uint8_t(p >> 32 & 31);
    d.day = uint8_t(p >> 37 & 31);
    d.month = uint8_t(p >> 42 & 15);
    d.year = int32_t(p >> 46 & 0x3FFF);
    return d;
}

}  // namespace

namespace {

/// The count at the head of a long text's block.
std::atomic<uint32_t> &text_count(char *block) {
    return *std::launder(reinterpret_cast<std::atomic<uint32_t> *>(block));
}

/// Long texts seen lately, by the hash of their bytes: one slot per hash, the newest text wins it.
/// Bounded (at most `kSlots` texts of at most `kLongest` bytes stay alive through it), and per
/// thread, so that no lock is taken.
struct SharedTexts {
    static constexpr size_t kSlots = 4096, kLongest = 512;
    Value slots[kSlots];
};
thread_local std::unique_ptr<SharedTexts> g_shared_texts;

}  // namespace

void Value::share_text() {
    if (kind() != Kind::Text || b_[1] != kHeapText) return;
    TextView t = as_text();
    if (t.size() > SharedTexts::kLongest) return;
    if (!g_shared_texts) g_shared_texts = std::make_unique<SharedTexts>();
    Value &slot = g_shared_texts->slots[std::hash<std::string_view>{}(t) & (SharedTexts::kSlots - 1)];
    if (slot.kind() == Kind::Text && slot.load<const char *>(8) != load<const char *>(8) && slot.as_text() == t)
        *this = slot;
    else slot = *this;
}

void Value::init_text(std::string_view s) {
    init(Kind::Text);
    if (s.size() <= kInlineText) {
        b_[1] = uint8_t(s.size());
        if (!s.empty()) std::memcpy(b_ + 2, s.data(), s.size());
        return;
    }
    KIV_ASSERT(s.size() < (uint64_t(1) << 48), "a text fits 48 bits of length");
    char *p = static_cast<char *>(blocks::take(kTextHeader + s.size()));
    new (p) std::atomic<uint32_t>(1);
    std::memcpy(p + kTextHeader, s.data(), s.size());
    b_[1] = kHeapText;
    uint64_t n = s.size();
    std::memcpy(b_ + 2, &n, 6);
    store<char *>(8, p);
}

Value::Value(const DateTime &d) {
    init(Kind::DateTime);
    if (!packable(d)) {
        b_[1] = kBoxed;
        store<DateTime *>(8, new DateTime(d));
        return;
    }
    store<uint64_t>(8, pack(d));
    if (d.utcoffset_us) {
        b_[1] = kAware;
        int64_t off = *d.utcoffset_us;
        std::memcpy(b_ + 2, &off, 6);  // little-endian: the low 48 bits
    }
}

DateTime Value::as_datetime() const {
    expect(Kind::DateTime);
    if (b_[1] & kBoxed) return *load<const DateTime *>(8);
    DateTime d = unpack(load<uint64_t>(8));
    if (b_[1] & kAware) {
        int64_t off = 0;
        std::memcpy(&off, b_ + 2, 6);
        d.utcoffset_us = (off << 16) >> 16;  // sign-extended from 48 bits
    }
    return d;
}

Value::Value(Bytes b) {
    init(Kind::Bytes);
    store<Bytes *>(8, new Bytes(std::move(b)));
}

Value::Value(const TypeRef &t) noexcept {
    init_object(Kind::Type, t.foreign.get());
    b_[1] = uint8_t(t.tag);
}

TypeRef Value::as_type() const {
    expect(Kind::Type);
    return TypeRef{TypeTag(b_[1]), Ref<ForeignType>(static_cast<ForeignType *>(object()))};
}

void Value::copy_from(const Value &o) {
    std::memcpy(b_, o.b_, sizeof b_);
    switch (o.kind()) {
    case Kind::Text:
        if (o.b_[1] == kHeapText) text_count(load<char *>(8)).fetch_add(1, std::memory_order_relaxed);
        break;
    case Kind::DateTime:
        if (o.b_[1] & kBoxed) store<DateTime *>(8, new DateTime(*o.load<const DateTime *>(8)));
        break;
    case Kind::Bytes: store<Bytes *>(8, new Bytes(o.as_bytes())); break;
    case Kind::List:
    case Kind::Dict:
    case Kind::Element:
    case Kind::Type:
    case Kind::Foreign:
        if (Object *p = object()) p->inc_ref();
        break;
    case Kind::Packed: {
        const size_t n = o.packed_size();
        auto *vals = static_cast<Value *>(blocks::take(n * sizeof(Value)));
        for (size_t i = 0; i < n; ++i) new (vals + i) Value(o.packed_values()[i]);
        store<Value *>(8, vals);
        break;
    }
    default: break;
    }
}

void Value::release_slow() noexcept {
    switch (kind()) {
    case Kind::Text:
        if (char *p = load<char *>(8); text_count(p).fetch_sub(1, std::memory_order_acq_rel) == 1)
            blocks::give(p, kTextHeader + heap_size());
        break;
    case Kind::DateTime: delete load<DateTime *>(8); break;
    case Kind::Bytes: delete load<Bytes *>(8); break;
    case Kind::Packed: {
        auto *vals = load<Value *>(8);
        const size_t n = b_[1];
        for (size_t i = 0; i < n; ++i) vals[i].~Value();
        blocks::give(vals, n * sizeof(Value));
        break;
    }
    default:
        if (Object *p = object(); p && p->dec_ref()) delete p;
        break;
    }
}

// ---------------------------------------------------------------------------------------------

Value Value::list(std::vector<Value> items) {
    Ref<List> l(new List());
    l->items = std::move(items);
    return Value(std::move(l));
}

Value Value::tuple(std::vector<Value> items) {
    Ref<List> l(new List());
    l->items = std::move(items);
    l->is_tuple = true;
    return Value(std::move(l));
}

Value Value::dict() { return Value(Ref<Dict>(new Dict())); }

Value Value::packed(Value *vals, size_t n) {
    KIV_ASSERT(n > 0 && n <= kMaxPacked, "a packed record holds one to kMaxPacked values");
    Value v;
    auto *block = static_cast<Value *>(blocks::take(n * sizeof(Value)));
    for (size_t i = 0; i < n; ++i) new (block + i) Value(std::move(vals[i]));
    v.init(Kind::Packed);
    v.b_[1] = uint8_t(n);
    v.store<Value *>(8, block);
    return v;
}

bool Value::truthy() const {
    switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    case Kind::Real: return as_real() != 0.0;  // NaN is true
    case Kind::Text: return !as_text().empty();
    case Kind::Bytes: return !as_bytes().data.empty();
    case Kind::TimeSpan: return as_timespan().us != 0;
    case Kind::List: return !as_list().items.empty();
    case Kind::Dict: return as_dict().size() != 0;
    case Kind::Foreign: return as_foreign().truthy();
    case Kind::DateTime:
    case Kind::Element:
    case Kind::Type:
    case Kind::Packed: return true;
    }
    return true;
}

}  // namespace kiv
