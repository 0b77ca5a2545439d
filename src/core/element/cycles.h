// Frees cycles of containers that counting alone never frees.
#pragma once
#include <cstddef>

namespace kiv {

/// Frees every cycle of lists and dictionaries that nothing outside it holds, found from the
/// containers that callers placed as values (`note_shared_container`): a dictionary that holds
/// itself, two lists that hold each other, or such a ring through elements that have no Python
/// wrapper. An element with a wrapper, or any other holder, keeps what it reaches. The cycle's
/// containers and elements are emptied, which releases what they held (Python objects included).
/// Returns how many containers and elements were emptied. Not thread-safe.
size_t collect_container_cycles();

}  // namespace kiv
