// The dictionary: insertion order in one block of items, and a hash index past a few items that
// every mutator keeps in step.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>

#include "value/value.h"

namespace kiv {

namespace {

// Dicts up to this size are searched linearly; a hash index does not pay for itself below it.
constexpr size_t kLinearDictMax = DictItems::kLinearMax;

// The dictionary whose lookups a `KeyLookups` records, and the record; null while none does.
std::atomic<const Dict *> g_lookups_of{nullptr};
KeyLookups *g_lookups = nullptr;

/// Tells the record of `d`'s lookups, if any, that `key` is read (`writes`: set).
inline void looked_up(const Dict *d, std::string_view key, bool writes) {
    if (g_lookups_of.load(std::memory_order_relaxed) == d) [[unlikely]]
        KeyLookups::note(*g_lookups, key, writes);
}

}  // namespace

KeyLookups::KeyLookups(const Dict &watched) {
    if (g_lookups_of.load()) throw std::logic_error("KeyLookups: one dictionary at a time");
    g_lookups = this;
    g_lookups_of.store(&watched);
}

KeyLookups::~KeyLookups() {
    g_lookups_of.store(nullptr);
    g_lookups = nullptr;
}

void KeyLookups::note(KeyLookups &to, std::string_view key, bool writes) {
    // A key that the dictionary's user sets before reading it is its own, not one it was given.
    auto seen = [key](const std::vector<std::string> &keys) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    if (seen(to.keys_) || seen(to.written_)) return;
    (writes ? to.written_ : to.keys_).emplace_back(key);
}

// ---------------------------------------------------------------------------------------------
// Keys.

TextKey::TextKey(std::string_view s) {
    if (s.size() <= kInline) {
        set_empty();
        if (!s.empty()) std::memcpy(b_, s.data(), s.size());
        b_[7] = uint8_t(kInlineMark | s.size());
        return;
    }
    char *p = static_cast<char *>(blocks::take(sizeof(uint64_t) + s.size() + 1));
    KIV_ASSERT(!(uint64_t(uintptr_t(p)) >> 56 & kInlineMark), "a heap address never looks like an inline key");
    uint64_t n = s.size();
    std::memcpy(p, &n, sizeof n);
    std::memcpy(p + sizeof n, s.data(), s.size());
    p[sizeof n + s.size()] = '\0';
    std::memcpy(b_, &p, sizeof p);
}

// ---------------------------------------------------------------------------------------------
// The block of items. Keys and values hold no pointers into themselves, so items move by their bytes.

DictItems::DictItems(const DictItems &o) {
    reserve(o.size_);  // a copy is not watched: the mark belongs to the dictionary copied from
    for (const value_type &kv : o) emplace_back(kv.first, kv.second);
}

DictItems::~DictItems() {
    clear();
    release_block();
}

void DictItems::release_block() noexcept {
    if (!items_) return;
    const size_t cap = capacity(), pre = prefix(cap);
    if (pre) delete[] index_word();
    blocks::give(reinterpret_cast<char *>(items_) - pre, pre + cap * sizeof(value_type));
}

void DictItems::set_index(uint32_t *ix) const { delete[] std::exchange(index_word(), ix); }

void DictItems::reserve(size_t n) {
    if (n <= capacity()) return;
    const size_t pre = prefix(n);
    char *block = static_cast<char *>(blocks::take(pre + n * sizeof(value_type)));
    auto *p = reinterpret_cast<value_type *>(block + pre);
    if (size_) std::memcpy(static_cast<void *>(p), static_cast<const void *>(items_), size_ * sizeof(value_type));
    // The index moves along: the items keep their positions (the dictionary rebuilds it for the new
    // capacity). A block without room for it never had one.
    if (pre) reinterpret_cast<uint32_t **>(p)[-1] = index();
    if (items_) {
        const size_t old = capacity();
        blocks::give(reinterpret_cast<char *>(items_) - prefix(old), prefix(old) + old * sizeof(value_type));
    }
    items_ = p;
    cap_ = uint32_t(n) | (cap_ & kWatched);
}

void DictItems::emplace_back(TextKey key, Value v) {
    // Small tables (attributes, most requests) grow to fit; large ones by half, so that filling one
    // stays linear.
    if (size_ == capacity()) reserve(size_ < kLinearDictMax ? size_ + 1 : size_ + size_ / 2);
    new (items_ + size_) value_type(std::move(key), std::move(v));
    ++size_;
}

void DictItems::erase(size_t i) {
    // The item leaves the block before it is dropped: dropping it may reach this dictionary.
    value_type gone(std::move(items_[i]));
    items_[i].~value_type();
    std::memmove(static_cast<void *>(items_ + i), static_cast<const void *>(items_ + i + 1),
                 (size_ - i - 1) * sizeof(value_type));
    --size_;
}

void DictItems::clear() {
    // Only for a block that nothing reaches any more (`Dict::clear` takes its items out first);
    // still emptied first, so that what a destructor reaches sees no item half dropped.
    value_type *p = items_;
    const uint32_t n = size_;
    size_ = 0;
    for (uint32_t i = 0; i < n; ++i) p[i].~value_type();
}

// ---------------------------------------------------------------------------------------------
// Watched objects.

namespace {
uint64_t g_watched_writes = 0;
}  // namespace

uint64_t watched_writes() { return g_watched_writes; }
void note_watched_write() { ++g_watched_writes; }

// ---------------------------------------------------------------------------------------------
// The dictionary.

void Dict::rebuild_index() const {
    // Sized for the items' capacity, so that the index grows when the items reallocate, not between.
    size_t cap = 16;
    while (cap < std::max(items.size(), items.capacity()) * 2) cap *= 2;
    items.set_index(new uint32_t[cap + 1]());
    uint32_t *ix = index();
    ix[0] = uint32_t(cap);
    uint32_t *slots = ix + 1;
    const size_t mask = cap - 1;
    const std::hash<std::string_view> hash;
    for (size_t i = 0; i < items.size(); ++i) {
        size_t slot = hash(items[i].first.view()) & mask;
        while (slots[slot]) slot = (slot + 1) & mask;
        slots[slot] = uint32_t(i + 1);
    }
}

size_t Dict::locate(std::string_view key, size_t *free_slot) const {
    const size_t n = items.size();
    if (n <= kLinearDictMax) {
        for (size_t i = 0; i < n; ++i)
            if (items[i].first.view() == key) return i;
        return n;
    }
    if (!index()) rebuild_index();
    const size_t mask = index_slots() - 1;
    const uint32_t *slots = index() + 1;
    for (size_t slot = std::hash<std::string_view>{}(key)&mask;; slot = (slot + 1) & mask) {
        const uint32_t at = slots[slot];
        if (at == 0) {
            if (free_slot) *free_slot = slot;
            return n;
        }
        if (items[at - 1].first.view() == key) return at - 1;
    }
}

const Value *Dict::find(std::string_view key) const {
    looked_up(this, key, false);
    const size_t i = locate(key);
    return i < items.size() ? &items[i].second : nullptr;
}

Value *Dict::find(std::string_view key) {
    looked_up(this, key, false);
    touched();  // the caller may change the value found
    const size_t i = locate(key);
    return i < items.size() ? &items.at(i).second : nullptr;
}

void Dict::set(std::string_view key, Value v) {
    looked_up(this, key, true);
    v.share_text();
    touched();
    size_t slot = 0;
    const size_t i = locate(key, &slot);
    if (i < items.size()) {
        items.at(i).second = std::move(v);
        return;
    }
    const size_t capacity = items.capacity();
    items.emplace_back(TextKey(key), std::move(v));
    // A built index means the search above ran and ended at the free slot of the new key.
    if (index()) index_appended(capacity, slot);
}

void Dict::append_new(std::string_view key, Value v) {
    v.share_text();
    assert(!contains(key));
    touched();
    const size_t capacity = items.capacity();
    items.emplace_back(TextKey(key), std::move(v));
    if (!index()) return;
    const size_t mask = index_slots() - 1;
    const uint32_t *slots = index() + 1;
    size_t slot = std::hash<std::string_view>{}(key)&mask;
    while (slots[slot]) slot = (slot + 1) & mask;
    index_appended(capacity, slot);
}

void Dict::index_appended(size_t capacity_before, size_t slot) const {
    if (items.capacity() != capacity_before || items.size() * 2 > index_slots()) rebuild_index();
    else index()[slot + 1] = uint32_t(items.size());
}

bool Dict::erase(std::string_view key) {
    looked_up(this, key, false);
    const size_t i = locate(key);
    if (i == items.size()) return false;
    touched();
    // Positions after `i` shift; the next large lookup rebuilds.
    drop_index();
    items.erase(i);
    return true;
}

void Dict::clear() {
    touched();
    drop_index();
    // The items leave with their block, which is freed after them; the mark stays with the dictionary.
    DictItems gone(std::move(items));
    items.set_watched(gone.watched());
    gone.set_watched(false);
}

void Dict::reserve(size_t n) { items.reserve(n); }

std::optional<Value> mapping_entry(const Value &m, std::string_view key) {
    if (m.is_dict()) {
        if (const Value *v = m.as_dict().find(key)) return *v;
        return std::nullopt;
    }
    std::vector<std::pair<Value, Value>> items;
    if (m.kind() == Kind::Foreign && m.as_foreign().mapping_items(items))
        for (auto &[k, v] : items)
            if (k.is_text() && k.as_text() == key) return v;
    return std::nullopt;
}

size_t DictCursor::next(const Dict &d) {
    const size_t n = d.items.size();
    if (!kept_) return std::min(next_, n);
    kept_ = false;
    if (next_ - 1 < n && d.items[next_ - 1].first == key_) return next_;  // where it was
    auto position = [&](const std::string &k) {
        for (size_t i = 0; i < n; ++i)
            if (d.items[i].first == k) return i;
        return n;
    };
    if (size_t i = position(key_); i < n) next_ = i + 1;
    else if (size_t j = has_after_ ? position(after_) : n; j < n) next_ = j;
    else next_ = std::min(next_ - 1, n);
    return next_;
}

void DictCursor::took(const Dict &d, size_t i, bool may_change) {
    next_ = i + 1;
    kept_ = may_change;
    if (!may_change) return;
    key_ = d.items[i].first.str();
    has_after_ = i + 1 < d.items.size();
    if (has_after_) after_ = d.items[i + 1].first.str();
}

}  // namespace kiv
