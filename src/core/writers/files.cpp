// Atomic report files and the interpreter's texts of file errors.
#include "writers/files.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "errors/errors.h"
#include "os/temp_files.h"
#include "value/value.h"

namespace kiv::writers {

// Report data goes into a temporary file, which a rename then puts in place of the target.
// `finish()` drains the XML output into the stdio stream, syncs it to disk and closes it;
// `commit()` runs that before renaming. Failures there become a RemoteError built from the errno
// value and the target's path.
void raise_os_error(int err, const std::string &path) {
    const char *cls = "OSError";
    switch (err) {
    case ENOENT: cls = "FileNotFoundError"; break;
    case EACCES:
    case EPERM: cls = "PermissionError"; break;
    case ENOTDIR: cls = "NotADirectoryError"; break;
    case EISDIR: cls = "IsADirectoryError"; break;
    default: break;
    }
    throw RemoteError(cls, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + Value(path).repr());
}

PendingFile::PendingFile(std::string path) : path_(std::move(path)), tmp_(xml::temp_template(path_)) {
    int fd = make_temp_file(tmp_);
    if (fd < 0) raise_os_error(errno, path_);
    file_ = ::fdopen(fd, "wb");
    // A throwing constructor never runs its destructor, so this branch cleans up by hand, saving
    // errno before those calls can change it.
    if (!file_) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp_.c_str());
        forget_temp_file(tmp_);
        raise_os_error(e, path_);
    }
    // mkstemp makes the file private; a report is as readable as any file the process makes.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    out_ = xml::Output(file_);
}

PendingFile::~PendingFile() {
    if (file_) std::fclose(file_);
    if (!committed_) ::unlink(tmp_.c_str());
    forget_temp_file(tmp_);
}

void PendingFile::finish() {
    if (finished_) return;
    try {
        out_.flush();
    } catch (const std::system_error &e) {
        raise_os_error(e.code().value(), path_);
    }
    // fflush only hands the data to the kernel; fsync pushes it to disk before any rename.
    if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) raise_os_error(errno, path_);
    std::FILE *f = file_;
    // Cleared before fclose, which ends the stream even when it fails, so the destructor cannot
    // close it twice.
    file_ = nullptr;
    if (std::fclose(f) != 0) raise_os_error(errno, path_);
    finished_ = true;
}

void PendingFile::commit() {
    finish();
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) raise_os_error(errno, path_);
    committed_ = true;
}

std::string join_plain(const std::string &dir, const std::string &name) { return dir + "/" + name; }

std::string join_path(const std::string &dir, const std::string &name) {
    // An empty `dir` gives plain `name`, not "/name" at the root.
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace kiv::writers
