// Log slices: positioned reads through a few descriptors held between slices; UTF-8 decoding with
// replacement, newline translation and (for the page) HTML escaping in one pass.
#include "logview/slices.h"
#include "value/texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

namespace kiv::logview {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Length of the well-formed UTF-8 sequence at `p` (at most `n` bytes there), or 0 when it is
/// ill-formed; then `*bad` is the length of its maximal subpart (the bytes one U+FFFD replaces).
size_t sequence_length(const unsigned char *p, size_t n, size_t *bad) {
    unsigned char c = p[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    size_t i = 1;
    for (; i < need && i < n; ++i) {
        unsigned char b = p[i];
        bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
    }
    if (i == need) return need;
    *bad = i;
    return 0;
}

/// The HTML escape of an ASCII byte that needs one, else empty (the template engine's markup rules).
inline std::string_view html_escape_of(unsigned char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\'': return "&#39;";
    case '"': return "&#34;";
    default: return {};
    }
}

/// Whether byte `c` stops the plain copy: non-ASCII, a CR, and with `Html` a byte HTML escapes.
template <bool Html> inline bool needs_care(unsigned char c) {
    return c >= 0x80 || c == '\r' || (Html && !html_escape_of(c).empty());
}

/// Finds the bytes that need care, sixteen at a time.
template <bool Html> struct CareScan {
#if defined(__SSE2__)
    const __m128i lf_ = _mm_set1_epi8('\n'), cr_ = _mm_set1_epi8('\r'), amp_ = _mm_set1_epi8('&'),
                  lt_ = _mm_set1_epi8('<'), gt_ = _mm_set1_epi8('>'), apos_ = _mm_set1_epi8('\''),
                  quot_ = _mm_set1_epi8('"');
#endif
    /// Bit i set when byte p[i] of the sixteen there needs care; `lf` gets the bits of the line feeds.
    unsigned mask(const unsigned char *p, unsigned &lf) const {
#if defined(__SSE2__)
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        lf = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf_)));
        __m128i m = _mm_or_si128(v, _mm_cmpeq_epi8(v, cr_));  // the high bit of v marks non-ASCII
        if constexpr (Html) {
            m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, amp_), _mm_cmpeq_epi8(v, lt_)));
            m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, gt_), _mm_cmpeq_epi8(v, apos_)));
            m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quot_));
        }
        return unsigned(_mm_movemask_epi8(m));
#else
        unsigned m = 0;
        lf = 0;
        for (unsigned i = 0; i < 16; ++i) {
            m |= unsigned(needs_care<Html>(p[i])) << i;
            lf |= unsigned(p[i] == '\n') << i;
        }
        return m;
#endif
    }
};

/// Set bits of a 16-bit mask (without a library call where the machine has no popcount insn).
inline int bits16(unsigned m) {
    if (!m) return 0;  // most spans hold no line feed
    m = m - ((m >> 1) & 0x5555u);
    m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
    m = (m + (m >> 4)) & 0x0F0Fu;
    return int((m + (m >> 8)) & 0x1Fu);
}

/// Bits [from, to) of a 16-bit mask.
inline unsigned bits_between(unsigned from, unsigned to) { return ((1u << to) - 1) & ~((1u << from) - 1); }

/// Appends `bytes` decoded as UTF-8 (maximal invalid subsequences as U+FFFD, CR LF and lone CR as
/// LF) and, with `Html`, escaped for HTML; returns the line feeds of the decoded text. Sixteen bytes
/// are looked at together and stored whole; the output then goes on after the plain ones, where
/// each byte that needs care is dealt with in turn.
template <bool Html> int64_t transcode(std::string_view bytes, std::string &out) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size(), start = out.size();
    out.resize(start + n + (Html ? n / 8 : 0) + 64);
    char *w = out.data() + start, *end = out.data() + out.size();
    // At least `k` bytes of room at w.
    auto room = [&](size_t k) {
        if (size_t(end - w) >= k) return;
        size_t at = size_t(w - out.data());
        out.resize(std::max(out.size() * 2, at + k));
        w = out.data() + at;
        end = out.data() + out.size();
    };
    size_t i = 0;
    int64_t lines = 0;
    // The byte at i needs care: deals with it and the bytes it goes with. Writes at most 8 bytes.
    auto care = [&]() __attribute__((always_inline)) {
        const unsigned char c = p[i];
        if (c == '\r') {
            *w++ = '\n';
            ++lines;
            i += (i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
        } else if (c < 0x80) {
            // Eight bytes stored at once (the room allows it), of which the escape's own count.
            static const auto kEscapes = [] {
                std::array<std::array<char, 8>, 128> t{};
                for (unsigned b = 0; b < 128; ++b) {
                    std::string_view rep = html_escape_of((unsigned char)b);
                    rep.copy(t[b].data(), rep.size());
                    t[b][7] = char(rep.size());
                }
                return t;
            }();
            std::memcpy(w, kEscapes[c].data(), 8);
            w += kEscapes[c][7];
            ++i;
        } else {
            size_t bad = 0;
            if (size_t len = sequence_length(p + i, n - i, &bad)) {
                std::memcpy(w, p + i, len);  // a well-formed character is kept
                w += len;
                i += len;
            } else {
                std::memcpy(w, kReplacement.data(), kReplacement.size());
                w += kReplacement.size();
                i += bad;
            }
        }
    };
    const CareScan<Html> scan;
    while (i + 16 <= n) {
        // Each byte of the block takes at most six bytes of output, and the block is stored whole
        // before the first of them is dealt with.
        room(16 * 6 + 16);
        const size_t base = i, block_end = base + 16;
        unsigned lf, m = scan.mask(p + base, lf);
        std::memcpy(w, p + base, 16);
        if (!m) {
            lines += bits16(lf);
            w += 16;
            i = block_end;
            continue;
        }
        // Every byte of the block that needs care in turn, without scanning the block again: the
        // plain bytes before it are stored already.
        for (;;) {
            while (m && base + unsigned(std::countr_zero(m)) < i) m &= m - 1;  // taken with the last one
            const unsigned at = unsigned(i - base);
            if (!m) {
                lines += bits16(lf & bits_between(at, 16));
                w += block_end - i;
                i = block_end;
                break;
            }
            const unsigned k = unsigned(std::countr_zero(m));
            m &= m - 1;
            lines += bits16(lf & bits_between(at, k));
            w += base + k - i;
            i = base + k;
            care();
            if (i >= block_end) break;
            // The rest of the block, after what care wrote; sixteen bytes at once where there are.
            if (i + 16 <= n) std::memcpy(w, p + i, 16);
            else std::memcpy(w, p + i, block_end - i);
        }
    }
    while (i < n) {
        room(8);
        if (needs_care<Html>(p[i])) {
            care();
        } else {
            lines += p[i] == '\n';
            *w++ = char(p[i++]);
        }
    }
    out.resize(size_t(w - out.data()));
    return lines;
}

bool bound_of(const Value &v, int64_t &out) {
    if (v.is_int()) {
        out = v.as_int();
        return true;
    }
    if (v.is_text()) {
        auto n = parse_decimal(v.as_text());
        if (n) out = *n;
        return n.has_value();
    }
    return false;
}

std::string mib(int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

void decode_log_text(std::string_view bytes, std::string &out) { transcode<false>(bytes, out); }

int64_t decode_log_html(std::string_view bytes, std::string &out) { return transcode<true>(bytes, out); }

size_t PageLogs::add(std::string path, Value begin, Value size) {
    sources_.push_back({std::move(path), std::move(begin), std::move(size), {}});
    return sources_.size() - 1;
}

size_t PageLogs::add_missing(std::string note) {
    sources_.push_back({{}, {}, {}, std::move(note)});
    return sources_.size() - 1;
}

const LogEntry &PageLogs::entry(size_t slot) {
    if (slot == held_) return entry_;
    const Source &src = sources_.at(slot);
    held_ = SIZE_MAX;  // until the new entry is whole
    entry_.note = src.note;
    raw_.clear();
    if (src.note.empty()) reader_.read_bytes(src.path, src.begin, src.size, raw_, entry_.note);
    entry_.html.clear();
    entry_.height = (decode_log_html(raw_, entry_.html) + 2) * 14;
    held_ = slot;
    return entry_;
}

void SliceReader::close_all() {
    for (Open &o : open_) ::close(o.fd);
    open_.clear();
}

void SliceReader::close_oldest() {
    ::close(open_.front().fd);
    open_.erase(open_.begin());
}

int SliceReader::open(const std::string &path, std::string &note) {
    for (size_t i = 0; i < open_.size(); ++i)
        if (open_[i].path == path) {
            // Most recently read goes last, so the front is the one to close first.
            std::rotate(open_.begin() + long(i), open_.begin() + long(i) + 1, open_.end());
            return open_.back().fd;
        }
    if (path.empty()) {
        note = "no log file";
        return -1;
    }
    if (open_.size() >= kMaxOpenFiles) close_oldest();
    int fd;
    // Non-blocking, so that a FIFO named as a log cannot hold the server; it is refused below.
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) < 0) {
        if (errno == EINTR) continue;
        // Out of descriptors: give back the ones held for other files, the oldest first.
        if ((errno == EMFILE || errno == ENFILE) && !open_.empty()) {
            close_oldest();
            continue;
        }
        note = "log file cannot be read: " + std::string(std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        note = "log file is not a regular file";
        return -1;
    }
    ++opened_;
    open_.push_back({path, fd});
    return fd;
}

void SliceReader::read_bytes(const std::string &path, const Value &begin_v, const Value &size_v, std::string &raw,
                             std::string &note) {
    raw.clear();
    const int fd = open(path, note);
    if (fd < 0) return;
    int64_t begin = 0, size = -1;
    if (!bound_of(begin_v, begin) || !bound_of(size_v, size) || begin < 0) {
        note = "log slice bounds are not valid: begin " + begin_v.repr() + ", size " + size_v.repr();
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        note = "log file cannot be read: " + std::string(std::strerror(errno));
        return;
    }
    const int64_t end = st.st_size;
    if (begin >= end) {
        if (size != 0 && begin > end) note = "log slice starts past the end of the file";
        return;
    }
    int64_t want = size < 0 ? end - begin : std::min(size, end - begin);
    if (want > kMaxSliceBytes) {
        note = "log slice of " + std::to_string(want) + " bytes cut to its first " + mib(kMaxSliceBytes);
        want = kMaxSliceBytes;
    }
    raw.resize(size_t(want));
    size_t got = 0;
    while (got < raw.size()) {
        ssize_t r = ::pread(fd, raw.data() + got, raw.size() - got, off_t(begin + int64_t(got)));
        if (r < 0) {
            if (errno == EINTR) continue;
            note = "log file cannot be read: " + std::string(std::strerror(errno));
            break;
        }
        if (r == 0) break;  // the file shrank since it was examined
        got += size_t(r);
    }
    raw.resize(got);
}

Slice SliceReader::read(const std::string &path, const Value &begin, const Value &size) {
    Slice s;
    std::string raw;
    read_bytes(path, begin, size, raw, s.note);
    decode_log_text(raw, s.text);
    return s;
}

}  // namespace kiv::logview
