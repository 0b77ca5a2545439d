// Invariant checks of the core: a failed one is a bug in this code, never a caller's mistake. They sit
// below every area, so values and errors alike use them.
#pragma once
#include <stdexcept>

namespace kiv {

/// A broken invariant of the core. It fails the one call that met it (the server answers that
/// request with a fault and goes on; Python sees SystemError) instead of taking the process down.
/// Never thrown for bad input: input errors are the argument, server and element errors.
class InvariantError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

namespace detail {
/// Throws InvariantError with "<file>:<line>: assertion failed: <condition> (<message>)".
[[noreturn, gnu::cold, gnu::noinline]] void assert_fail(const char *file, int line, const char *condition,
                                                        const char *message);
}  // namespace detail

}  // namespace kiv

/// Checks an invariant of the core. Always on, release builds included: the check is one predictable
/// branch, and going on past a broken invariant would be undefined behaviour in a long-running
/// server. `message` is a literal that says what should have held.
#define KIV_ASSERT(condition, message)                                                                                 \
    (__builtin_expect(!!(condition), 1) ? static_cast<void>(0)                                                         \
                                        : ::kiv::detail::assert_fail(__FILE__, __LINE__, #condition, message))
