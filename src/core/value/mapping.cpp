// The dictionary: insertion order, and a hash index past a few items that every mutator keeps in step.
#include <functional>

#include "value/value.h"

namespace kiv {

namespace {

// Dicts up to this size are searched linearly; a hash index does not pay for itself below it.
constexpr size_t kLinearDictMax = 8;

}  // namespace

void Dict::rebuild_index() const {
    const auto &all = items.items_;
    size_t cap = 16;
    while (cap < all.size() * 2) cap *= 2;
    index_.assign(cap, 0);
    const size_t mask = cap - 1;
    const std::hash<std::string_view> hash;
    for (size_t i = 0; i < all.size(); ++i) {
        size_t slot = hash(all[i].first) & mask;
        while (index_[slot]) slot = (slot + 1) & mask;
        index_[slot] = uint32_t(i + 1);
    }
}

void Dict::index_item(size_t pos) const {
    if ((pos + 1) * 2 > index_.size()) return rebuild_index();
    const size_t mask = index_.size() - 1;
    size_t slot = std::hash<std::string_view>{}(items.items_[pos].first) & mask;
    while (index_[slot]) slot = (slot + 1) & mask;
    index_[slot] = uint32_t(pos + 1);
}

size_t Dict::locate(std::string_view key) const {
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
        if (at == 0) return n;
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
    const size_t i = locate(key);
    if (i < all.size()) {
        all[i].second = std::move(v);
        return;
    }
    all.emplace_back(std::move(key), std::move(v));
    if (!index_.empty()) index_item(i);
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
