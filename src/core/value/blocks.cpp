#include "value/blocks.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_PLAIN_BLOCKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIV_PLAIN_BLOCKS 1
#endif

namespace kiv::blocks {

namespace {

#ifdef KIV_PLAIN_BLOCKS
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

constexpr size_t kClasses = kMaxPooled / kGrain;
// A class's first slab is small, so that a process that makes few blocks of a size keeps little;
// each further one doubles up to the largest, which stays below the size at which malloc maps
// pages of its own (those would be left out of the heap figures that the benchmarks read).
constexpr size_t kFirstSlab = 4096, kLargestSlab = 64 * 1024;

struct FreeBlock {
    FreeBlock *next;
};

// One lock per class: blocks are taken on the server's thread and on interpreter threads, and a
// block may be given back on another thread than took it. Slabs are never given back: freed
// blocks serve the next requests of their class.
struct alignas(64) SizeClass {
    std::mutex lock;
    FreeBlock *free = nullptr;
    char *next = nullptr, *end = nullptr;  ///< the part of the newest slab not handed out yet
    size_t slab = kFirstSlab;
    size_t given = 0;  ///< bytes on the free list
};

SizeClass &size_class(size_t c) {
    static SizeClass classes[kClasses];  // constant-initialised: usable from any static constructor
    return classes[c];
}

size_t class_of(size_t n) { return (n + kGrain - 1) / kGrain - 1; }

// The server starts by forking while interpreter threads may be making elements: every class is
// locked across the fork, so the child never inherits a lock that a thread it lacks was holding.
void lock_all() {
    for (size_t c = 0; c < kClasses; ++c) size_class(c).lock.lock();
}
void unlock_all() {
    for (size_t c = kClasses; c-- > 0;) size_class(c).lock.unlock();
}
[[maybe_unused]] const bool g_fork_safe = kPooled && pthread_atfork(lock_all, unlock_all, unlock_all) == 0;

}  // namespace

bool pooled() { return kPooled; }

size_t usable(size_t n) {
    if (!kPooled || n > kMaxPooled) return n;
    return (n + kGrain - 1) & ~(kGrain - 1);
}

void *take(size_t n) {
    if (!kPooled || n > kMaxPooled) {
        if (void *p = std::malloc(n ? n : 1)) return p;
        throw std::bad_alloc();
    }
    const size_t c = class_of(n ? n : 1), size = (c + 1) * kGrain;
    SizeClass &k = size_class(c);
    std::lock_guard<std::mutex> hold(k.lock);
    if (FreeBlock *f = k.free) {
        k.free = f->next;
        k.given -= size;
        return f;
    }
    if (size_t(k.end - k.next) < size) {
        auto *slab = static_cast<char *>(std::malloc(k.slab));
        if (!slab) throw std::bad_alloc();
        k.next = slab;
        k.end = slab + k.slab;
        if (k.slab < kLargestSlab) k.slab *= 2;
    }
    void *p = k.next;
    k.next += size;
    return p;
}

void give(void *p, size_t n) noexcept {
    if (!p) return;
    if (!kPooled || n > kMaxPooled) {
        std::free(p);
        return;
    }
    const size_t c = class_of(n ? n : 1);
    SizeClass &k = size_class(c);
    std::lock_guard<std::mutex> hold(k.lock);
    k.free = new (p) FreeBlock{k.free};
    k.given += (c + 1) * kGrain;
}

size_t idle_bytes() {
    size_t idle = 0;
    for (size_t c = 0; c < kClasses; ++c) {
        SizeClass &k = size_class(c);
        std::lock_guard<std::mutex> hold(k.lock);
        idle += k.given + size_t(k.end - k.next);
    }
    return idle;
}

}  // namespace kiv::blocks
