// Facts about processes, read from /proc.
#pragma once
#include <string>
#include <string_view>

namespace kiv {

/// Parent process id of `pid` as decimal text; throws std::invalid_argument for a pid that is not a
/// positive decimal number, std::system_error when the process cannot be read.
std::string get_ppid(std::string_view pid);

}  // namespace kiv
