// The interpreter's `==` for values: numbers across kinds, date-times by instant, containers by content.
#include <cmath>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "value/value-internal.h"

namespace kiv {

namespace {

using detail::is_container;

bool int_equals_real(int64_t i, double d) {
    // Exact, as the interpreter compares int with float: 2**53 + 1 != 2.0**53.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;  // also NaN
    if (d != std::trunc(d)) return false;
    return int64_t(d) == i;
}

bool datetime_equals(const DateTime &a, const DateTime &b) {
    if (a.utcoffset_us.has_value() != b.utcoffset_us.has_value()) return false;
    if (!a.utcoffset_us) return a.wall_us() == b.wall_us();
    // Wide: a native caller may give an offset that no zone has, and the difference must not wrap.
    return __int128(a.wall_us()) - *a.utcoffset_us == __int128(b.wall_us()) - *b.utcoffset_us;
}

/// Compares two values without looking into containers; a container pair of the same kind
/// answers true here and leaves its items to the caller.
bool shallow_equals(const Value &a, const Value &b) {
    const Kind ka = a.kind(), kb = b.kind();
    const bool num_a = ka == Kind::Bool || ka == Kind::Int || ka == Kind::Real;
    const bool num_b = kb == Kind::Bool || kb == Kind::Int || kb == Kind::Real;
    if (num_a && num_b) {
        if (ka == Kind::Real && kb == Kind::Real) return a.as_real() == b.as_real();
        if (ka == Kind::Real) return int_equals_real(b.as_int(), a.as_real());
        if (kb == Kind::Real) return int_equals_real(a.as_int(), b.as_real());
        return a.as_int() == b.as_int();
    }
    if (ka != kb) return false;
    switch (ka) {
    case Kind::None: return true;
    case Kind::Text: return a.as_text() == b.as_text();
    case Kind::Bytes: return a.as_bytes() == b.as_bytes();
    case Kind::DateTime: return datetime_equals(a.as_datetime(), b.as_datetime());
    case Kind::TimeSpan: return a.as_timespan() == b.as_timespan();
    case Kind::Type: return a.as_type() == b.as_type();
    case Kind::Element: return a.as_element<Object>() == b.as_element<Object>();
    case Kind::Foreign: return &a.as_foreign() == &b.as_foreign();
    case Kind::Packed: {
        // Plain values only, so no container to leave to the caller.
        if (a.packed_size() != b.packed_size()) return false;
        for (size_t i = 0; i < a.packed_size(); ++i)
            if (!a.packed_values()[i].equals(b.packed_values()[i])) return false;
        return true;
    }
    case Kind::List: {
        const List &la = a.as_list(), &lb = b.as_list();
        return la.is_tuple == lb.is_tuple && la.items.size() == lb.items.size();
    }
    case Kind::Dict: return a.as_dict().size() == b.as_dict().size();
    default: return false;
    }
}

struct PairHash {
    size_t operator()(const std::pair<const void *, const void *> &p) const noexcept {
        const auto h = std::hash<const void *>{};
        return h(p.first) * 31 + h(p.second);
    }
};

}  // namespace

bool Value::equals(const Value &o) const {
    if (!is_container(*this) || !is_container(o)) return shallow_equals(*this, o);
    // Work list of pairs still to compare. The answer is the conjunction of all pairs, so the order
    // does not matter, and a container pair already seen may be assumed equal: that ends the walk
    // on self-referencing containers (where the interpreter would give up with a recursion error).
    using Pair = std::pair<const void *, const void *>;
    std::vector<std::pair<const Value *, const Value *>> work{{this, &o}};
    std::unordered_set<Pair, PairHash> seen;
    size_t containers = 0;
    constexpr size_t kTrackAfter = 64;  // small values never pay for the set
    while (!work.empty()) {
        const auto [a, b] = work.back();
        work.pop_back();
        if (!shallow_equals(*a, *b)) return false;
        const Kind k = a->kind();
        if (k != Kind::List && k != Kind::Dict) continue;
        const void *pa = k == Kind::List ? static_cast<const void *>(&a->as_list()) : &a->as_dict();
        const void *pb = k == Kind::List ? static_cast<const void *>(&b->as_list()) : &b->as_dict();
        if (pa == pb) continue;  // the interpreter's identity shortcut for items
        if (++containers > kTrackAfter && !seen.insert({pa, pb}).second) continue;
        if (k == Kind::List) {
            const auto &ia = a->as_list().items, &ib = b->as_list().items;
            for (size_t i = 0; i < ia.size(); ++i) work.emplace_back(&ia[i], &ib[i]);
        } else {
            const Dict &db = b->as_dict();
            for (const auto &[key, val] : a->as_dict().items) {
                const Value *other = db.find(key);
                if (!other) return false;
                work.emplace_back(&val, other);
            }
        }
    }
    return true;
}

}  // namespace kiv
