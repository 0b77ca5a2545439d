// The XML writers: the pretty form of the detailed reports and the compact element-tree form.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "xml/sink.h"

namespace kiv::xml {

/// Appends `in` to `out` as valid UTF-8 holding only characters that XML 1.0 allows: malformed
/// bytes and forbidden characters (controls other than tab, LF and CR; U+FFFE, U+FFFF) become U+FFFD.
void append_clean(std::string &out, std::string_view in);
/// Length of the well-formed UTF-8 sequence at `s[i]` (a byte of 0x80 or above) whose code point
/// XML 1.0 allows, or 0 when the bytes there are malformed or name a forbidden character.
size_t valid_sequence(std::string_view s, size_t i);
/// Whether `in` is already what `append_clean` would give.
bool is_clean(std::string_view in);
/// `name` as an XML name: characters that a name cannot hold become '_' (an empty name is "_").
std::string clean_name(std::string_view name);

/// Where a writer puts its bytes: a growing buffer, flushed to a file when one is given.
class Output {
public:
    Output() = default;
    /// Writes through to `f` (not owned) whenever the buffer passes a threshold.
    explicit Output(std::FILE *f) : file_(f) {}
    void put(std::string_view s) {
        if (file_ && s.size() >= kChunk) return put_through(s);
        buf_.append(s);
        if (file_ && buf_.size() >= kChunk) flush();
    }
    void put(char c) {
        buf_.push_back(c);
        if (file_ && buf_.size() >= kChunk) flush();
    }
    void indent(size_t n) { buf_.append(n, ' '); }
    std::string &buffer() { return buf_; }
    /// Hands the buffer to the file; throws std::runtime_error on a write failure.
    void flush();
    /// Hands the buffer and then `s` to the file, `s` without copying it into the buffer first.
    void put_through(std::string_view s);
    /// The whole text when there is no file.
    std::string take() { return std::move(buf_); }

private:
    static constexpr size_t kChunk = 1 << 16;
    /// Bytes handed to the file between two starts of its write-back.
    static constexpr size_t kWriteBack = size_t(8) << 20;
    /// Counts `n` bytes handed to the file; past kWriteBack, starts writing them to the disk.
    void handed(size_t n);
    std::string buf_;
    std::FILE *file_ = nullptr;
    size_t unsynced_ = 0;
};

/// Writes the bytes that the interpreter's `xml.dom.minidom` gives for `toprettyxml(indent="  ")`
/// of the serialised element tree: declaration line, two blanks per level, one-line text-only
/// elements, `<empty/>` tags, LF line ends. Streams: nothing is kept but the open elements.
class PrettyWriter final : public Sink {
public:
    /// Writes the declaration line at once.
    explicit PrettyWriter(Output &out);
    void start_element(std::string_view tag, const Attrs &attrs) override;
    void text(std::string_view data) override;
    void end_element() override;
    /// Open elements; 0 once the root has ended.
    size_t depth() const { return stack_.size(); }

private:
    struct Frame {
        std::string tag;
        bool open_tag = true;  ///< start tag written without its closing '>'
    };
    void place_pending_text(size_t level);
    Output &out_;
    std::vector<Frame> stack_;
    std::string pending_;  ///< text of the innermost element that is not written yet
};

/// Writes the element-tree serialisation (`tostring(..., encoding="unicode")`): no declaration,
/// no whitespace, `<empty />` tags, line breaks in attributes as character references.
class CompactWriter final : public Sink {
public:
    explicit CompactWriter(Output &out) : out_(out) {}
    void start_element(std::string_view tag, const Attrs &attrs) override;
    void text(std::string_view data) override;
    void end_element() override;

private:
    void close_start();
    Output &out_;
    std::vector<std::string> stack_;
    bool open_tag_ = false;
};

/// A `mkstemp` template for the temporary file that replaces `path`: a hidden name in the same
/// folder, its stem shortened where needed so that the name never passes the file-name limit.
std::string temp_template(const std::string &path);

/// Writes a file atomically: `fill` writes into an Output bound to a temporary file in the same
/// folder, which replaces `path` only when `fill` returned and every byte reached the disk.
/// Throws std::system_error, whose text is `path` alone, when the file cannot be made; an exception from `fill` leaves
/// `path` as it was.
void write_file_atomic(const std::string &path, const std::function<void(Output &)> &fill);

}  // namespace kiv::xml
