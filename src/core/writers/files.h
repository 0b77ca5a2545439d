// Report files that replace their target only once complete: a temporary file in the target's
// folder, renamed over the target when every document of the request has been written.
#pragma once
#include <cstdio>
#include <string>

#include "xml/writer.h"

namespace kiv::writers {

/// The interpreter's error for a failed file operation on `path`: FileNotFoundError,
/// PermissionError, NotADirectoryError, IsADirectoryError or OSError, as a RemoteError with the
/// text "[Errno N] <reason>: '<path>'".
[[noreturn]] void raise_os_error(int err, const std::string &path);

/// One report file being written. The temporary file is made at construction; `out()` streams into
/// it; `finish()` flushes it to disk; `commit()` renames it over the target. A file that is never
/// committed is removed when the object ends, so a failed request leaves no partial file behind.
class PendingFile {
public:
    /// Makes the temporary file beside `path`; raises the interpreter's OS error when it cannot.
    explicit PendingFile(std::string path);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    xml::Output &out() { return out_; }
    /// Writes out what is buffered and syncs the file; raises the OS error on failure. Idempotent.
    void finish();
    /// Replaces the target with the finished file (finishes it first when needed).
    void commit();
    const std::string &path() const { return path_; }

private:
    std::string path_, tmp_;
    std::FILE *file_ = nullptr;
    xml::Output out_;
    bool finished_ = false, committed_ = false;
};

/// `dir` and `name` joined as plain text with a slash, whatever `dir` ends with.
std::string join_plain(const std::string &dir, const std::string &name);
/// `dir` and `name` joined as a file-system path: a slash only when `dir` does not end with one.
std::string join_path(const std::string &dir, const std::string &name);

}  // namespace kiv::writers
