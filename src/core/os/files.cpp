/*
 * Takes a file's size from the kernel, but its name from the path's text alone.
 */
#include "os/files.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace kiv {

int64_t get_file_size(const std::string &path) {
    struct stat st {};
    // stat would stop at an embedded NUL and measure another file: "a" for "a\0b".
    if (path.find('\0') != std::string::npos) throw std::system_error(EINVAL, std::generic_category(), path);
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
    return int64_t(st.st_size);
}

std::string get_file_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kiv
