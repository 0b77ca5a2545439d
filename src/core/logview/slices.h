// Log slices of the HTML log view: byte ranges of the run's log files, read natively and decoded
// to text. A slice that cannot be read is empty and carries a short note; nothing here throws for a
// file, a bound or a byte that is not as it should be.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value/value.h"

namespace kiv::logview {

/// Longest slice read for one section; a longer one is cut to this many bytes and says so.
constexpr int64_t kMaxSliceBytes = int64_t(64) << 20;

/// Appends `bytes`, decoded as UTF-8, to `out`: each maximal invalid subsequence becomes one U+FFFD
/// (the interpreter's "replace" handler), and CR LF or a lone CR becomes one LF.
void decode_log_text(std::string_view bytes, std::string &out);

/// Appends `bytes` decoded as `decode_log_text` does and then escaped for HTML exactly as the
/// template engine's markup library escapes text (`&` `<` `>` `'` `"` become `&amp;` `&lt;` `&gt;`
/// `&#39;` `&#34;`), in one pass. Returns the number of line feeds of the decoded text.
int64_t decode_log_html(std::string_view bytes, std::string &out);

/// One section's slice: its text and, when it is empty or cut for a reason, a short note saying why.
struct Slice {
    std::string text;
    std::string note;
};

/// Reads slices of log files for one page. A page may name more log files than the process may
/// hold open, so at most `kMaxOpenFiles` stay open between slices (the least recently read one is
/// closed first), and when the process is out of descriptors the reader closes its own and tries
/// again: every slice is read while one descriptor is free. Files are read with positioned reads;
/// only regular files are read. Not thread-safe.
class SliceReader {
public:
    /// Most descriptors kept open between slices.
    static constexpr size_t kMaxOpenFiles = 8;

    SliceReader() = default;
    SliceReader(const SliceReader &) = delete;
    SliceReader &operator=(const SliceReader &) = delete;
    ~SliceReader() { close_all(); }

    /// The slice of `path` that starts at byte `begin` and is `size` bytes long (negative: to the
    /// current end of the file). `begin` and `size` are integers or decimal text. A slice that runs
    /// past the end of the file ends there; a begin past the end gives an empty slice.
    Slice read(const std::string &path, const Value &begin, const Value &size);
    /// The same slice's bytes, undecoded, in `raw` (replacing what it held); `note` is set when
    /// the slice is empty or cut for a reason, and left as it is otherwise.
    void read_bytes(const std::string &path, const Value &begin, const Value &size, std::string &raw,
                    std::string &note);

    /// Closes every descriptor the reader holds; a later read opens its file again.
    void close_all();
    /// Files opened so far (a file read again while it is still open is not opened again).
    size_t files_opened() const { return opened_; }
    /// Descriptors held now.
    size_t files_open() const { return open_.size(); }

private:
    struct Open {
        std::string path;
        int fd;
    };
    /// The descriptor of `path`, opened when it is not held; -1 with `note` saying why it cannot be.
    int open(const std::string &path, std::string &note);
    void close_oldest();
    std::vector<Open> open_;  ///< least recently read first
    size_t opened_ = 0;
};

/// One section's log as the page shows it: the slice's text escaped for HTML, the height of its
/// box and the note saying why it is empty or cut (empty when there is none).
struct LogEntry {
    std::string html;
    int64_t height = 28;
    std::string note;
};

/// The log slices of one page, read while the page is rendered: a slice is read when its entry is
/// first asked for, and only the entry asked for last is kept, so that the page's log text is never
/// held whole: the memory of the page's logs is that of its largest slice. Not thread-safe.
class PageLogs {
public:
    /// Adds the slice of `path` from `begin`, `size` bytes long (see SliceReader::read); returns
    /// its slot.
    size_t add(std::string path, Value begin, Value size);
    /// Adds a section without a slice: its entry is empty with `note`; returns its slot.
    size_t add_missing(std::string note);
    /// The entry of `slot`, read unless it is the one held; valid until another slot is asked for.
    const LogEntry &entry(size_t slot);
    /// Closes the log files held open; a later entry opens its file again.
    void close_files() { reader_.close_all(); }
    size_t size() const { return sources_.size(); }
    const SliceReader &reader() const { return reader_; }

private:
    struct Source {
        std::string path;
        Value begin, size;
        std::string note;  ///< set for a section without a slice
    };
    std::vector<Source> sources_;
    SliceReader reader_;
    std::string raw_;  ///< the bytes of the entry held, kept for the next one's reading
    size_t held_ = SIZE_MAX;
    LogEntry entry_;
};

}  // namespace kiv::logview
