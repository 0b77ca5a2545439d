// The small blocks of the live tree (field tables, dictionaries and their items, shared texts, link
// cells) come from size classes carved out of large slabs: a run holds millions of them, and the
// general allocator's per-chunk header and 16-byte rounding cost a step more than a tenth of its bytes.
#pragma once
#include <cstddef>

namespace kiv::blocks {

/// Requests up to this size are served from the size classes; larger ones go to malloc.
constexpr size_t kMaxPooled = 512;
/// The step between size classes (and the alignment of every pooled block).
constexpr size_t kGrain = 8;

/// Whether this build pools at all: the sanitizer builds hand every request to malloc, so that
/// the address sanitizer sees each block's bounds, each use after free and each leak.
bool pooled();
/// The bytes a request of `n` really gets: a caller that keeps its block's size may use them all.
size_t usable(size_t n);
/// A block of at least `n` bytes (`n` > 0), aligned for any value of up to `kGrain` alignment.
/// Throws std::bad_alloc.
void *take(size_t n);
/// Gives back a block from `take`; `n` is any size between the size asked for and `usable` of
/// it. Any thread may give back what another took.
void give(void *p, size_t n) noexcept;

/// Bytes the size classes took from malloc and hold for later requests (given back, or not handed
/// out yet): malloc counts them in use, so a measurement of live blocks subtracts them.
size_t idle_bytes();

/// Class-level `operator new`/`delete` for a type whose blocks come from here. Sized delete: a
/// type with a virtual destructor gets its dynamic size. Placement new stays available for objects
/// built in storage of their own (such as a wrapper's).
#define KIV_POOLED_BLOCKS                                                                                              \
    static void *operator new(size_t n) { return ::kiv::blocks::take(n); }                                             \
    static void operator delete(void *p, size_t n) noexcept { ::kiv::blocks::give(p, n); }                             \
    static void *operator new(size_t, void *p) noexcept { return p; }                                                  \
    static void operator delete(void *, void *) noexcept {}

}  // namespace kiv::blocks
