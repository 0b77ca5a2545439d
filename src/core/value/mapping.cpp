// The dictionary: insertion order, and a hash index past a few items that every mutator keeps in step.
#include <algorithm>
#include <cassert>
#include <functional>

#include "value/value.h"

namespace kiv {

namespace {

// Dicts up to this size are searched linearly; a hash index does not pay for itself below it.
constexpr size_t kLinearDictMax = 8;

}  // namespace

void Dict::rebuild_index() const {
    const auto &all = items.items_;
    // Sized for the items' capacity, so that the index grows when the items reallocate, not between.
    size_t cap = 16;
    while (cap < std::max(all.size(), all.capacity()) * 2) cap *= 2;
    index_.assign(cap, 0);
    const size_t mask = cap - 1;
    const std::hash<std::string_view> hash;
    for (size_t i = 0; i < all.size(); ++i) {
        size_t slot = hash(all[i].first) & mask;
        while (index_[slot]) slot = (slot + 1) & mask;
        index_[slot] = uint32_t(i + 1);
    }
}

size_t Dict::locate(std::string_view key, size_t *free_slot) const {
    const auto &all = items.items_;
    const size_t n = all.size();
    if (n <= kLinearDictMax) {
        for (size_t i = 0; i < n; ++i)
            if (all[i].first == key) return i;
        return n;
    }
    if (index_.empty()) rebuild_index();
    const size_t mask = index_.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(key) & mask;; slot = (slot + 1) & mask) {
        const uint32_t at = index_[slot];
        if (at == 0) {
            if (free_slot) *free_slot = slot;
            return n;
        }
        if (all[at - 1].first == key) return at - 1;
    }
}

const Value *Dict::find(std::string_view key) const {
    const size_t i = locate(key);
    return i < items.size() ? &items[i].second : nullptr;
}

Value *Dict::find(std::string_view key) {
    const size_t i = locate(key);
    return i < items.size() ? &items.items_[i].second : nullptr;
}

void Dict::set(std::string key, Value v) {
    auto &all = items.items_;
    size_t slot = 0;
    const size_t i = locate(key, &slot);
    if (i < all.size()) {
        all[i].second = std::move(v);
        return;
    }
    const size_t capacity = all.capacity();
    all.emplace_back(std::move(key), std::move(v));
    // A built index means the search above ran and ended at the free slot of the new key.
    if (!index_.empty()) index_appended(capacity, slot);
}

void Dict::append_new(std::string key, Value v) {
    assert(!contains(key));
    auto &all = items.items_;
    const size_t capacity = all.capacity();
    all.emplace_back(std::move(key), std::move(v));
    if (index_.empty()) return;
    const size_t mask = index_.size() - 1;
    size_t slot = std::hash<std::string_view>{}(all.back().first) & mask;
    while (index_[slot]) slot = (slot + 1) & mask;
    index_appended(capacity, slot);
}

void Dict::index_appended(size_t capacity_before, size_t slot) const {
    const auto &all = items.items_;
    if (all.capacity() != capacity_before || all.size() * 2 > index_.size()) rebuild_index();
    else index_[slot] = uint32_t(all.size());
}

bool Dict::erase(std::string_view key) {
    auto &all = items.items_;
    const size_t i = locate(key);
    if (i == all.size()) return false;
    all.erase(all.begin() + std::ptrdiff_t(i));
    // Positions after `i` shifted; the next large lookup rebuilds.
    index_.clear();
    return true;
}

void Dict::clear() {
    items.items_.clear();
    index_.clear();
}

void Dict::reserve(size_t n) { items.items_.reserve(n); }

}  // namespace kiv
