// The heap bytes that live objects hold, as the native benchmarks measure them.
#pragma once
#include <malloc.h>

#include <cstddef>

#include "value/blocks.h"

namespace kiv::bench {

/// Bytes in live blocks: what malloc handed out (mapped chunks included), less what the core's size
/// classes hold for later requests. Without that, objects made after others were freed would reuse
/// their blocks and read as taking nothing.
inline size_t live_heap_bytes() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd - blocks::idle_bytes();
}

}  // namespace kiv::bench
