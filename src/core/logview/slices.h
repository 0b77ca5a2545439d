// Log slices of the HTML log view: byte ranges of the run's log files, read natively and decoded
// to text. A slice that cannot be read is empty and carries a short note; nothing here throws for a
// file, a bound or a byte that is not as it should be.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "value/value.h"

namespace kiv::logview {

/// Longest slice read for one section; a longer one is cut to this many bytes and says so.
constexpr int64_t kMaxSliceBytes = int64_t(64) << 20;

/// Appends `bytes`, decoded as UTF-8, to `out`: each maximal invalid subsequence becomes one U+FFFD
/// (the interpreter's "replace" handler), and CR LF or a lone CR becomes one LF.
void decode_log_text(std::string_view bytes, std::string &out);

/// One section's slice: its text and, when it is empty or cut for a reason, a short note saying why.
struct Slice {
    std::string text;
    std::string note;
};

/// Reads slices of log files for one page. Each file is opened once, on its first slice, and read
/// with positioned reads; every descriptor is closed when the reader goes. Only regular files are
/// read. Not thread-safe.
class SliceReader {
public:
    SliceReader() = default;
    SliceReader(const SliceReader &) = delete;
    SliceReader &operator=(const SliceReader &) = delete;
    ~SliceReader();

    /// The slice of `path` that starts at byte `begin` and is `size` bytes long (negative: to the
    /// current end of the file). `begin` and `size` are integers or decimal text. A slice that runs
    /// past the end of the file ends there; a begin past the end gives an empty slice.
    Slice read(const std::string &path, const Value &begin, const Value &size);

    /// Files opened so far (each once).
    size_t files_opened() const { return files_.size(); }

private:
    struct File {
        int fd = -1;
        std::string note;  ///< why the file cannot be read; empty when `fd` is open
    };
    File &open(const std::string &path);
    std::unordered_map<std::string, File> files_;
};

}  // namespace kiv::logview
