#include "os/proc.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "value/texts.h"

namespace kiv {

std::string get_ppid(std::string_view pid) {
    auto n = parse_decimal(pid);
    if (!n || *n <= 0) throw std::invalid_argument("not a process id: " + std::string(pid));
    std::ifstream in("/proc/" + std::to_string(*n) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line))
        throw std::system_error(ESRCH, std::generic_category(), "no process " + std::to_string(*n));
    // The command name is in parentheses and may hold blanks: the fields after it start past the
    // last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) throw std::system_error(EIO, std::generic_category(), "bad stat line");
    char state = 0;
    long long ppid = -1;
    if (std::sscanf(line.c_str() + close + 1, " %c %lld", &state, &ppid) != 2)
        throw std::system_error(EIO, std::generic_category(), "bad stat line");
    return std::to_string(ppid);
}

}  // namespace kiv
