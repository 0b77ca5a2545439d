#include "value/recursion.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace kiv {

namespace {
RecursionHooks g_hooks;
constexpr int kOwnLimit = 1000;
thread_local int g_own_depth = 0;

// A level past the last guard may take a good deal of stack (a text form that calls into the
// interpreter and back, the unwinding of the error), so a guard refuses while that much is left. The
// sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
#define KIV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_ADDRESS_SANITIZER 1
#endif
#endif
// A stack that the least reserve would leave too little keeps a share of itself instead: half, or
// under the sanitizers seven eighths, since there one call with no recursion in it (a client's call
// reading its answer) takes more than half of a thread of 32 KiB.
#ifdef KIV_ADDRESS_SANITIZER
constexpr size_t kMinReserve = 128 * 1024, kMaxReserve = 1024 * 1024;
constexpr size_t small_stack_reserve(size_t size) { return size - size / 8; }
#else
constexpr size_t kMinReserve = 48 * 1024, kMaxReserve = 256 * 1024;
constexpr size_t small_stack_reserve(size_t size) { return size / 2; }
#endif

/// The lowest stack address at which this thread may still enter a level; 0 when its stack is not known.
/// Read once per thread: a thread's stack does not move.
uintptr_t stack_floor() {
    thread_local uintptr_t floor = [] {
        uintptr_t low = 0;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return low;
        void *addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
            // A quarter of a small stack, so that a thread started with a small one still gets levels.
            size_t reserve = std::clamp(size / 4, std::min(kMinReserve, small_stack_reserve(size)), kMaxReserve);
            low = reinterpret_cast<uintptr_t>(addr) + reserve;
        }
        pthread_attr_destroy(&attr);
        return low;
    }();
    return floor;
}

[[noreturn]] void too_deep(const char *where) {
    throw RecursionLimit(std::string("maximum recursion depth exceeded") + where);
}

}  // namespace

void set_recursion_hooks(RecursionHooks h) { g_hooks = h; }

bool native_stack_low() {
    // The frame's own address, not a local's: under the address sanitizer locals may live elsewhere.
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here < stack_floor();
}

void check_native_stack(const char *where) {
    if (native_stack_low()) too_deep(where);
}

RecursionGuard::RecursionGuard(const char *where) {
    // Both bounds hold: the interpreter's count (or the guard's own), and the native stack that is left,
    // which a thread started with a small stack reaches long before any count.
    if (native_stack_low()) too_deep(where);
    if (g_hooks.enter && g_hooks.enter(where)) {
        counted_ = true;
        return;
    }
    if (g_own_depth >= kOwnLimit) too_deep(where);
    ++g_own_depth;
}

RecursionGuard::~RecursionGuard() {
    if (counted_) g_hooks.leave();
    else --g_own_depth;
}

}  // namespace kiv
