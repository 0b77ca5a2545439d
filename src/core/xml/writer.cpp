/*
 * Turns the event stream of a sink into XML bytes and replaces files with them in one step. Both
 * writers keep a stack of open elements and leave a start tag unclosed until the next event shows
 * whether the element is empty. Names and texts pass through the cleaning and escaping helpers
 * into an Output, whose buffer moves on to its file in large chunks. An Output does not flush
 * itself when destroyed, so the file function must flush it after the caller's `fill` has
 * returned, then sync, and only then rename.
 */
#include "xml/writer.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "os/temp_files.h"

namespace kiv::xml {

namespace {

// U+FFFD in UTF-8. `put_escaped` also recognises it by its address, so all uses there must take it
// from this one constant.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Bytes past a malformed lead so that one bad sequence gives one replacement character.
size_t skip_bad(std::string_view s, size_t i) {
    // The result is at least 1, so callers always move on, and at most 4, the longest sequence
    // UTF-8 has. For the bytes E2 82 before an "A" it is 2, which gives one replacement character
    // and keeps the "A".
    size_t j = i + 1;
    while (j < s.size() && j < i + 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    return j - i;
}

// The modes differ in three places: compact text leaves double quotes alone, compact attributes
// turn tab, LF and CR into references, and pretty text turns CR into LF.
enum class Esc { PrettyText, PrettyAttr, CompactText, CompactAttr };

/// Cleans and escapes in one pass. ASCII runs that need nothing are copied in one piece.
void put_escaped(Output &out, std::string_view s, Esc mode) {
    // The bytes go straight into the buffer, past the size test that `put` makes, which is why the
    // function ends with an empty `put`.
    std::string &buf = out.buffer();
    // `run` marks the first byte not copied yet and `i` the byte being looked at. For "a<b" the
    // stop at index 1 copies "a" and adds "&lt;", `run` moves to 2, and the last flush copies "b".
    size_t run = 0, i = 0;
    const auto flush_run = [&] {
        if (i > run) buf.append(s.data() + run, i - run);
    };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char *rep = nullptr;
        size_t len = 1;
        if (c >= 0x80) {
            len = valid_sequence(s, i);
            if (len) {
                // A well-formed character stays part of the current run and is copied with it
                // later.
                i += len;
                continue;
            }
            len = skip_bad(s, i);
            rep = kReplacement.data();
        } else if (c >= 0x20) {
            switch (c) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"':
                if (mode != Esc::CompactText) rep = "&quot;";
                break;
            default: break;
            }
            if (!rep) {
                ++i;
                continue;
            }
        } else if (c == '\n' || c == '\t') {
            // A parser reads a raw tab or line break in an attribute as a blank; a character
            // reference survives parsing.
            if (mode == Esc::CompactAttr) rep = c == '\n' ? "&#10;" : "&#09;";
            else {
                ++i;
                continue;
            }
        } else if (c == '\r') {
            if (mode == Esc::CompactAttr) rep = "&#13;";
            else if (mode == Esc::PrettyText) {
                // A parser reads CR and CR LF in text as one LF.
                rep = "\n";
                // Taking both bytes at once keeps CR LF from turning into two line breaks.
                if (i + 1 < s.size() && s[i + 1] == '\n') len = 2;
            } else if (mode == Esc::PrettyAttr) {
                ++i;
                continue;
            } else {
                ++i;  // compact text keeps CR as it is
                continue;
            }
        } else {
            rep = kReplacement.data();
        }
        flush_run();
        // This compares addresses, not texts: it tells the replacement character apart from the
        // escapes.
        if (rep == kReplacement.data()) buf.append(kReplacement);
        else buf.append(rep);
        i += len;
        run = i;
    }
    flush_run();
    out.put(std::string_view());  // lets the output flush a full buffer
}

// Setting bit 0x20 folds upper case onto lower case, so one range test covers both: 'A' (0x41)
// becomes 'a' (0x61). The colon is accepted, so prefixed names pass.
bool name_start_ascii(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? true : c == '_' || c == ':'; }
bool name_char_ascii(unsigned char c) { return name_start_ascii(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The first character has the stricter rule, so "a1" is plain and "1a" is not. A name with
// non-ASCII letters is not plain either, but `clean_name` keeps those letters.
bool plain_name(std::string_view name) {
    bool plain = !name.empty() && name_start_ascii(static_cast<unsigned char>(name[0]));
    for (size_t i = 1; plain && i < name.size(); ++i) plain = name_char_ascii(static_cast<unsigned char>(name[i]));
    return plain;
}

void put_name(Output &out, std::string_view name) {
    if (plain_name(name)) out.put(name);
    else out.put(clean_name(name));
}

std::string xml_name(std::string_view name) { return plain_name(name) ? std::string(name) : clean_name(name); }

}  // namespace

// `i` must lie inside `s`, since its byte is read without a test. Each branch checks the bytes
// left before it looks at continuation bytes, so a sequence cut off at the end gives 0 instead of
// a read past it.
size_t valid_sequence(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = s.size() - i;
    const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    // The range starts at C2 because C0 and C1 could only begin overlong forms; they reach the
    // final return, as do stray continuation bytes and leads above F4.
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
        if (c == 0xEF && b(i + 1) == 0xBF && (b(i + 2) == 0xBE || b(i + 2) == 0xBF)) return 0;  // U+FFFE/F
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        // A second byte below 0x90 after F0 would be an overlong form; one of 0x90 or more after
        // F4 would pass U+10FFFF, the last code point.
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}

void append_clean(std::string &out, std::string_view in) {
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c >= 0x20 && c < 0x80) {
            out.push_back(char(c));
            ++i;
        } else if (c < 0x20) {
            if (c == '\t' || c == '\n' || c == '\r') out.push_back(char(c));
            else out.append(kReplacement);
            ++i;
        } else if (size_t len = valid_sequence(in, i)) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            i += skip_bad(in, i);
        }
    }
}

// Must accept exactly the bytes that `append_clean` passes unchanged. If the two drift apart,
// callers that skip cleaning on a true result would let forbidden characters through.
bool is_clean(std::string_view in) {
    for (size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c >= 0x20 && c < 0x80) ++i;
        else if (c < 0x20) {
            if (c != '\t' && c != '\n' && c != '\r') return false;
            ++i;
        } else if (size_t len = valid_sequence(in, i)) i += len;
        else return false;
    }
    return true;
}

std::string clean_name(std::string_view name) {
    std::string out;
    if (name.empty()) return "_";
    for (size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            // A character that is valid later in a name may not start one: "1st run" becomes
            // "_st_run", with the digit and the blank both replaced.
            bool ok = i == 0 ? name_start_ascii(c) : name_char_ascii(c);
            out.push_back(ok ? char(c) : '_');
            ++i;
        } else if (size_t len = valid_sequence(name, i)) {
            out.append(name.substr(i, len));  // letters of other scripts are name characters
            i += len;
        } else {
            out.push_back('_');
            i += skip_bad(name, i);
        }
    }
    return out;
}

void Output::flush() {
    // Without a file the buffer is the result itself and must stay for `take`.
    if (!file_ || buf_.empty()) return;
    // A short write is an error. When the library left errno at 0, EIO stands in, so the exception
    // never reports success.
    if (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size())
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "write failed");
    handed(buf_.size());
    buf_.clear();
}

void Output::put_through(std::string_view s) {
    // The buffered bytes come before `s` in the document, so they have to reach the file first. A
    // file must be set; `put` calls this only when one is.
    flush();
    if (std::fwrite(s.data(), 1, s.size(), file_) != s.size())
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "write failed");
    handed(s.size());
}

void Output::handed(size_t n) {
    unsynced_ += n;
    // Up to 8 MiB only the counter grows; reaching that amount resets it and starts one
    // write-back.
    if (unsynced_ < kWriteBack) return;
    unsynced_ = 0;
#if defined(__linux__)
    // A large file is synced before it replaces its target; its write-back starts while the rest
    // is still being made, so that the sync at the end waits for little more than the last part.
    // Only a hint: where it fails, the sync at the end does it all.
    if (std::fflush(file_) == 0) ::sync_file_range(::fileno(file_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

// ---------------------------------------------------------------------------------------------

PrettyWriter::PrettyWriter(Output &out) : out_(out) { out_.put("<?xml version=\"1.0\" ?>\n"); }

// Used only for elements that have children: their text gets a line of its own at the children's
// indentation. `level` is the number of open elements.
void PrettyWriter::place_pending_text(size_t level) {
    if (pending_.empty()) return;
    out_.indent(2 * level);
    put_escaped(out_, pending_, Esc::PrettyText);
    out_.put('\n');
    pending_.clear();
}

void PrettyWriter::start_element(std::string_view tag, const Attrs &attrs) {
    if (!stack_.empty()) {
        Frame &top = stack_.back();
        // The first child settles that the parent is not a one-line element, so its start tag is
        // completed now. Later children find the flag cleared.
        if (top.open_tag) {
            out_.put(">\n");
            top.open_tag = false;
        }
        // Text before this child is a line of its own in an element with several children.
        place_pending_text(stack_.size());
    }
    out_.indent(2 * stack_.size());
    out_.put('<');
    std::string written = xml_name(tag);
    out_.put(written);
    for (const auto &[k, v] : attrs) {
        out_.put(' ');
        put_name(out_, k);
        out_.put("=\"");
        put_escaped(out_, v, Esc::PrettyAttr);
        out_.put('"');
    }
    // The cleaned name is kept, so the end tag repeats exactly what the start tag had. The '>' is
    // still owed at this point.
    stack_.push_back(Frame{std::move(written), true});
}

void PrettyWriter::text(std::string_view data) {
    // Text is only collected, since its layout depends on whether a child or the end of the
    // element follows. One string serves all levels because it is written out before a child
    // starts and before an element ends. Text outside the root is dropped.
    if (stack_.empty() || data.empty()) return;
    pending_.append(data);
}

void PrettyWriter::end_element() {
    if (stack_.empty()) return;
    Frame &top = stack_.back();
    // A tag still open here means there was no child: the element becomes `<a/>` or, with text,
    // `<a>text</a>` on one line. Otherwise the end tag goes on its own line.
    if (top.open_tag) {
        if (pending_.empty()) {
            out_.put("/>\n");
        } else {
            out_.put('>');
            put_escaped(out_, pending_, Esc::PrettyText);
            pending_.clear();
            out_.put("</");
            out_.put(top.tag);
            out_.put(">\n");
        }
    } else {
        place_pending_text(stack_.size());
        // The element itself is still on the stack, so its own level is one less than the stack's
        // size.
        out_.indent(2 * (stack_.size() - 1));
        out_.put("</");
        out_.put(top.tag);
        out_.put(">\n");
    }
    stack_.pop_back();
}

// ---------------------------------------------------------------------------------------------

void CompactWriter::close_start() {
    if (open_tag_) {
        out_.put('>');
        open_tag_ = false;
    }
}

void CompactWriter::start_element(std::string_view tag, const Attrs &attrs) {
    close_start();
    out_.put('<');
    // The name is stored before it is written, so that the end tag can repeat it.
    stack_.push_back(xml_name(tag));
    out_.put(stack_.back());
    for (const auto &[k, v] : attrs) {
        out_.put(' ');
        put_name(out_, k);
        out_.put("=\"");
        put_escaped(out_, v, Esc::CompactAttr);
        out_.put('"');
    }
    open_tag_ = true;
}

void CompactWriter::text(std::string_view data) {
    if (stack_.empty() || data.empty()) return;
    // Text is written at once, since this form has no layout that depends on what follows. Closing
    // the start tag first puts the text inside the element.
    close_start();
    put_escaped(out_, data, Esc::CompactText);
}

void CompactWriter::end_element() {
    if (stack_.empty()) return;
    // One flag is enough for all levels: any child or text has closed the start tag, so it is
    // still open only when the element is empty.
    if (open_tag_) {
        out_.put(" />");
        open_tag_ = false;
    } else {
        out_.put("</");
        out_.put(stack_.back());
        out_.put('>');
    }
    stack_.pop_back();
}

// ---------------------------------------------------------------------------------------------

std::string temp_template(const std::string &path) {
    size_t slash = path.rfind('/');
    // The folder part keeps its slash, so "/out/a.xml" becomes "/out/.a.xml.XXXXXX"; a path
    // without a slash gives a name in the current folder. Staying in the same folder keeps the
    // later rename within one file system.
    size_t at = slash == std::string::npos ? 0 : slash + 1;
    std::string_view stem = std::string_view(path).substr(at);
    constexpr std::string_view kSuffix = ".XXXXXX";
    const size_t room = NAME_MAX - 1 - kSuffix.size();  // the leading '.' and the suffix
    if (stem.size() > room) {
        // The cut moves back while it would land on a continuation byte, so a multi-byte character
        // is dropped whole rather than split.
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        stem = stem.substr(0, cut);
    }
    std::string out = path.substr(0, at);
    out += '.';
    out += stem;
    out += kSuffix;
    return out;
}

void write_file_atomic(const std::string &path, const std::function<void(Output &)> &fill) {
    // Error texts carry the path alone: the caller's error text adds what went wrong.
    std::string tmpl = temp_template(path);
    // From here on each way out, success or failure, ends with `forget_temp_file`, after the
    // temporary name has been removed or renamed away.
    int fd = make_temp_file(tmpl);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    std::FILE *f = ::fdopen(fd, "wb");
    if (!f) {
        // errno is saved first because the clean-up calls may change it.
        int e = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        forget_temp_file(tmpl);
        throw std::system_error(e, std::generic_category(), path);
    }
    try {
        Output out(f);
        fill(out);
        // The order matters: this empties the Output into the stream, `fflush` passes the stream's
        // bytes to the system, and `fsync` waits for the disk. Only then may the rename make the
        // file visible under its final name.
        out.flush();
        if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0)
            throw std::system_error(errno, std::generic_category(), path);
    } catch (...) {
        // Closes the stream and its descriptor together, then passes the original exception on.
        // `path` has not been touched yet.
        std::fclose(f);
        ::unlink(tmpl.c_str());
        forget_temp_file(tmpl);
        throw;
    }
    // mkstemp makes the file private; a report is as readable as any file the process makes.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(::fileno(f), 0666 & ~mask);
    // Closing can still report a write error. The stream is gone even then, so it is not closed a
    // second time.
    if (std::fclose(f) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        forget_temp_file(tmpl);
        throw std::system_error(e, std::generic_category(), path);
    }
    // The rename swaps the file in one step: a reader opening `path` gets either the old content
    // or the complete new one.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        forget_temp_file(tmpl);
        throw std::system_error(e, std::generic_category(), path);
    }
    forget_temp_file(tmpl);
}

}  // namespace kiv::xml
