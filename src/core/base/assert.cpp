// The invariant failure.
#include "base/assert.h"

#include <string>

namespace kiv::detail {

// Each pointer must be a non-null C string, since all are appended to a std::string before the
// throw.
void assert_fail(const char *file, int line, const char *condition, const char *message) {
    throw InvariantError(std::string(file) + ":" + std::to_string(line) + ": assertion failed: " + condition + " (" +
                         message + ")");
}

}  // namespace kiv::detail
