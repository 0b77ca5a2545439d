// Base of every reference-counted core object; one count is shared with the Python wrapper.
#pragma once
#include <nanobind/intrusive/counter.h>
#include <nanobind/intrusive/ref.h>

#include <cstdint>

namespace kiv {

/// Reference-counted base. Objects handed to Python move their count to the wrapper,
/// so inc/dec on such an object needs the interpreter lock held.
class Object : public nanobind::intrusive_base {
public:
    ~Object() override = default;
};

template <typename T> using Ref = nanobind::ref<T>;

/// Writes to watched objects so far. A cache derived from objects that change in place (the look-up
/// of an element by its id) marks what it read as watched; every write to a marked field, dictionary
/// or list then advances this count, and the cache rebuilds when the count moved. Not thread-safe,
/// like the objects it counts for.
uint64_t watched_writes();
/// Advances `watched_writes()`; called by the writers of watched objects.
void note_watched_write();

}  // namespace kiv
