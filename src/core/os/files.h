// Facts about files that elements and the package utilities read.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

/// Size in bytes of the file at `path`; throws std::system_error when it cannot be examined.
int64_t get_file_size(const std::string &path);
/// Name of the file at `path`: the part after the last '/' ("" for "" or a path ending in '/').
std::string get_file_name(std::string_view path);

}  // namespace kiv
