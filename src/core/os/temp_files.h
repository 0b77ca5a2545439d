// Temporary files that a process ended by a signal removes first.
#pragma once
#include <string>

namespace kiv {

/// Makes the temporary file of `tmpl` (a `mkstemps` template whose last `suffix_len` characters follow
/// the XXXXXX, filled in) and returns its descriptor, or -1 with errno set. Until `forget_temp_file`
/// names it, the file is removed when the process that made it is ended by SIGTERM, SIGHUP or SIGINT
/// while that signal does what it does by default: the signal still ends the process, as by default,
/// once the files are gone. A signal that has a handler of its own or is ignored is left as it is. A
/// forked child that is ended so leaves the files of its parent alone: they are still being written.
int make_temp_file(std::string &tmpl, int suffix_len = 0);

/// The file of `path`, made by `make_temp_file`, is renamed or removed: a signal no longer removes it.
void forget_temp_file(const std::string &path);

}  // namespace kiv
