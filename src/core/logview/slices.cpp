// Log slices: positioned reads through one descriptor per file, UTF-8 decoding with replacement and
// newline translation in one pass.
#include "logview/slices.h"
#include "value/texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

/// Whether any of the eight bytes of `w` has its high bit set or is a CR.
inline bool word_needs_care(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    uint64_t cr = w ^ (ones * '\r');
    return ((w | ((cr - ones) & ~cr)) & highs) != 0;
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

void decode_log_text(std::string_view bytes, std::string &out) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size();
    out.reserve(out.size() + n);
    size_t i = 0, run = 0;  // bytes [run, i) are plain and not yet copied
    auto flush = [&] {
        out.append(bytes.data() + run, i - run);
    };
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (!word_needs_care(w)) {
                i += 8;
                continue;
            }
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            if (c != '\r') {
                ++i;
                continue;
            }
            flush();
            out.push_back('\n');
            i += (i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
            run = i;
            continue;
        }
        size_t bad = 0, len = sequence_length(p + i, n - i, &bad);
        if (len) {
            i += len;
            continue;
        }
        flush();
        out.append(kReplacement);
        i += bad;
        run = i;
    }
    flush();
}

SliceReader::~SliceReader() {
    for (auto &[path, f] : files_)
        if (f.fd >= 0) ::close(f.fd);
}

SliceReader::File &SliceReader::open(const std::string &path) {
    auto [it, added] = files_.try_emplace(path);
    File &f = it->second;
    if (!added) return f;
    if (path.empty()) {
        f.note = "no log file";
        return f;
    }
    // Non-blocking, so that a FIFO named as a log cannot hold the server; it is refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        f.note = "log file cannot be read: " + std::string(std::strerror(errno));
        return f;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        f.note = "log file is not a regular file";
        return f;
    }
    f.fd = fd;
    return f;
}

Slice SliceReader::read(const std::string &path, const Value &begin_v, const Value &size_v) {
    Slice s;
    File &f = open(path);
    if (f.fd < 0) {
        s.note = f.note;
        return s;
    }
    int64_t begin = 0, size = -1;
    if (!bound_of(begin_v, begin) || !bound_of(size_v, size) || begin < 0) {
        s.note = "log slice bounds are not valid: begin " + begin_v.repr() + ", size " + size_v.repr();
        return s;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        s.note = "log file cannot be read: " + std::string(std::strerror(errno));
        return s;
    }
    const int64_t end = st.st_size;
    if (begin >= end) {
        if (size != 0) s.note = begin > end ? "log slice starts past the end of the file" : "";
        return s;
    }
    int64_t want = size < 0 ? end - begin : std::min(size, end - begin);
    if (want > kMaxSliceBytes) {
        s.note = "log slice of " + std::to_string(want) + " bytes cut to its first " + mib(kMaxSliceBytes);
        want = kMaxSliceBytes;
    }
    std::string raw(size_t(want), '\0');
    size_t got = 0;
    while (got < raw.size()) {
        ssize_t r = ::pread(f.fd, raw.data() + got, raw.size() - got, off_t(begin + int64_t(got)));
        if (r < 0) {
            if (errno == EINTR) continue;
            s.note = "log file cannot be read: " + std::string(std::strerror(errno));
            break;
        }
        if (r == 0) break;  // the file shrank since it was examined
        got += size_t(r);
    }
    raw.resize(got);
    decode_log_text(raw, s.text);
    return s;
}

}  // namespace kiv::logview
