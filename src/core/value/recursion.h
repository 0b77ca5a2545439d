// The guard of native recursion that values can make unbounded: an element whose tag or name is
// itself, or two that name each other, recurse through their text forms without end.
#pragma once
#include <stdexcept>

namespace kiv {

/// Thrown by the guard's own count when no hooks are installed; the interpreter's recursion error.
class RecursionLimit : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// How the embedding interpreter counts recursion: `enter` takes one level (throwing its own
/// recursion error past its limit) and answers whether it counted it, `leave` gives it back.
struct RecursionHooks {
    bool (*enter)(const char *where) = nullptr;
    void (*leave)() = nullptr;
};
/// Installs the hooks; the binding layer does it once, before any value reaches the core.
void set_recursion_hooks(RecursionHooks h);

/// Whether the calling thread's native stack is within the reserve that a guard keeps for the
/// levels it already entered (any thread: its bounds are read from the thread itself).
bool native_stack_low();
/// Throws `RecursionLimit` (the interpreter's recursion error) when `native_stack_low()`: for a native
/// entry that code it calls may enter again (through the interpreter and back), so that such a
/// recursion ends in an error at some entry rather than overflowing a small stack.
void check_native_stack(const char *where);

/// One level of a native text form or walk. Refused once the native stack that is left is down to
/// a reserve, in any thread, whatever the counts say. The interpreter's guard when its hooks are installed, so
/// that native and interpreter frames share one limit; else a fixed count of its own.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

private:
    bool counted_ = false;
};

}  // namespace kiv
