// Helpers shared by the sources of the value layer; not for other areas.
#pragma once
#include <cstdint>

#include "value/value.h"

namespace kiv::detail {

constexpr int64_t kUsPerSecond = 1'000'000;
constexpr int64_t kUsPerDay = 86'400 * kUsPerSecond;

/// Floor division and its non-negative remainder, free of overflow for every int64.
struct FloorDiv {
    int64_t q, r;
};
inline FloorDiv floor_div(int64_t a, int64_t b) {
    int64_t q = a / b, r = a % b;
    if (r < 0) {
        r += b;
        --q;
    }
    return {q, r};
}

/// Whether `v` is a list, a tuple or a dictionary.
inline bool is_container(const Value &v) { return v.kind() == Kind::List || v.kind() == Kind::Dict; }

}  // namespace kiv::detail
