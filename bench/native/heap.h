// The heap bytes that live objects hold and the peak resident memory, as the native benchmarks
// measure them.
#pragma once
#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <string>

#include "value/blocks.h"

namespace kiv::bench {

/// Bytes in live blocks: what malloc handed out (mapped chunks included), less what the core's size
/// classes hold for later requests. Without that, objects made after others were freed would reuse
/// their blocks and read as taking nothing.
inline size_t live_heap_bytes() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd - blocks::idle_bytes();
}

/// The high-water mark of this process's resident memory since it was started, in bytes. Not
/// `ru_maxrss`: a process started from a larger one (the bench runner) carries that one's peak over.
inline long peak_rss() {
    std::ifstream f("/proc/self/status");
    for (std::string key; f >> key;) {
        if (key == "VmHWM:") {
            long kib = 0;
            f >> kib;
            return kib * 1024L;
        }
        f.ignore(1 << 16, '\n');
    }
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

}  // namespace kiv::bench
