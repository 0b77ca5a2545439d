/*
 * Helpers for the clock, file facts, process ids, number parsing and text conversion, mostly
 * independent of each other. The clock can be pinned: now() returns the time kept by
 * set_fixed_time for as long as one is set. Upper-casing decodes a text into code points, maps
 * each through sorted tables and encodes the result again. Lookups and number parsing report a
 * miss as an empty optional, while the file and process functions throw.
 */
#include "element/utils.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/time.h>
#include <system_error>

namespace kiv {

namespace {

// Empty means that the real clock is used. Access is not synchronised, so set it while no other
// thread calls now().
std::optional<DateTime> g_fixed;

/// One-to-one upper-case mappings: `count` code points from `first`, `stride` apart, each mapped
/// to itself plus `delta`.
struct UpperRun {
    uint32_t first;
    uint16_t count;
    // A run with first 0x101, count 3, stride 2 and delta -1 would map 0x101, 0x103 and 0x105 to
    // 0x100, 0x102 and 0x104, and leave the code points between them alone.
    uint8_t stride;
    int32_t delta;
};
/// A code point whose upper-case form is two or three code points (unused places hold 0).
struct UpperSpecial {
    uint32_t cp;
    uint32_t to[3];
};

#include "element/unicode_upper.inc"

/// Appends the upper-case form of code point `c`, as the interpreter's `str.upper()` gives it.
void put_upper(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += char(c >= 'a' && c <= 'z' ? c - 0x20 : c);
        return;
    }
    // Finds the first run that starts after `c`; the one before it is the only candidate tested.
    // This needs the runs sorted by `first` and not interleaved.
    const auto *run = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), c,
                                       [](uint32_t x, const UpperRun &r) { return x < r.first; });
    if (run != std::begin(kUpperRuns)) {
        --run;
        uint32_t offset = c - run->first;
        // Being within the span is not enough: with first 0x101 and stride 2, 0x102 has offset 1,
        // is no member, and goes on to the special cases.
        if (offset % run->stride == 0 && offset / run->stride < run->count)
            return put_utf8(out, uint32_t(int64_t(c) + run->delta));
    }
    // This table must be sorted by `cp` for the binary search.
    const auto *sp = std::lower_bound(std::begin(kUpperSpecials), std::end(kUpperSpecials), c,
                                      [](const UpperSpecial &m, uint32_t x) { return m.cp < x; });
    if (sp != std::end(kUpperSpecials) && sp->cp == c) {
        for (uint32_t t : sp->to)
            if (t) put_utf8(out, t);
        return;
    }
    // In neither table: the code point has no other upper-case form and is kept.
    put_utf8(out, c);
}

}  // namespace

std::string upper_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char b = s[i];
        uint32_t c;
        size_t n;
        if (b < 0x80) c = b, n = 1;
        else if ((b >> 5) == 6) c = b & 0x1F, n = 2;
        else if ((b >> 4) == 14) c = b & 0x0F, n = 3;
        else if ((b >> 3) == 30) c = b & 0x07, n = 4;
        else c = 0xFFFD, n = 1;  // texts are valid UTF-8; a stray byte still gives a character
        // The text ends inside a character: one replacement character stands for the remainder,
        // and the loop stops before reading past the end.
        if (i + n > s.size()) {
            put_utf8(out, 0xFFFD);
            break;
        }
        // Each following byte adds its low six bits: 0xC3 0xA9 starts as 3 and becomes (3 << 6) |
        // 0x29 = 0xE9.
        for (size_t k = 1; k < n; ++k) c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
        put_upper(out, c);
        i += n;
    }
    return out;
}

// Writes one to four bytes by the size of `c`: 0x20AC becomes 0xE2 0x82 0xAC. The value is not
// checked, so the caller passes a valid code point.
void put_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) out += char(c);
    else if (c < 0x800) out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
    else if (c < 0x10000)
        out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    else
        out += char(0xF0 | (c >> 18)), out += char(0x80 | ((c >> 12) & 0x3F)), out += char(0x80 | ((c >> 6) & 0x3F)),
            out += char(0x80 | (c & 0x3F));
}

// An entry that holds none still gives a filled optional; an empty one means that the key is
// absent or that `m` cannot be read as a mapping.
std::optional<Value> mapping_entry(const Value &m, std::string_view key) {
    if (m.is_dict()) {
        if (const Value *v = m.as_dict().find(key)) return *v;
        return std::nullopt;
    }
    std::vector<std::pair<Value, Value>> items;
    // A foreign mapping is listed in full and searched in order, so a lookup costs its whole
    // length, and keys that are not texts are passed over.
    if (m.kind() == Kind::Foreign && m.as_foreign().mapping_items(items))
        for (auto &[k, v] : items)
            if (k.is_text() && k.as_text() == key) return v;
    return std::nullopt;
}

DateTime now() {
    if (g_fixed) return *g_fixed;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    DateTime d;
    // The C library counts years from 1900 and months from 0.
    d.year = tm.tm_year + 1900;
    d.month = tm.tm_mon + 1;
    d.day = tm.tm_mday;
    d.hour = tm.tm_hour;
    d.minute = tm.tm_min;
    d.second = tm.tm_sec;
    // Cut, not rounded: 999999999 ns gives 999999, where rounding would give 1000000, outside the
    // field's range.
    d.microsecond = int(ts.tv_nsec / 1000);
    return d;
}

void set_fixed_time(std::optional<DateTime> t) { g_fixed = t; }

int64_t get_file_size(const std::string &path) {
    struct stat st {};
    // c_str() would end at the null character, and stat would then measure the file of the
    // shortened path.
    if (path.find('\0') != std::string::npos) throw std::system_error(EINVAL, std::generic_category(), path);
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
    return int64_t(st.st_size);
}

std::string get_file_name(std::string_view path) {
    // "logs/run.txt" gives "run.txt", a path ending in a slash gives an empty name, and one
    // without a slash is returned whole.
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string format_timedelta(const TimeSpan &t) { return Value(t).str(); }

std::optional<int64_t> parse_decimal(std::string_view s) {
    size_t b = 0, e = s.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    // from_chars takes a minus sign but no plus sign, so a plus is stepped over here.
    if (b < e && s[b] == '+') ++b;
    if (b == e) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + b, s.data() + e, v);
    // The number must reach the end of the trimmed text: " 42 " gives 42, while "42a" and a value
    // beyond 64 bits give nothing.
    if (ec != std::errc() || p != s.data() + e) return std::nullopt;
    if (s[b] == '-' && e - b == 1) return std::nullopt;
    return v;
}

std::string get_ppid(std::string_view pid) {
    auto n = parse_decimal(pid);
    if (!n || *n <= 0) throw std::invalid_argument("not a process id: " + std::string(pid));
    // The path is built from the parsed number, not from the text, so " +42 " opens the entry of
    // process 42.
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
    // For "42 (a) b) S 7" this reads " S 7": the state is read only to get past it, and 7 is the
    // result.
    if (std::sscanf(line.c_str() + close + 1, " %c %lld", &state, &ppid) != 2)
        throw std::system_error(EIO, std::generic_category(), "bad stat line");
    return std::to_string(ppid);
}

namespace {

// Writes the last two digits, zero-padded: 7 gives "07" and 123 gives "23". `v` must not be
// negative.
void put2(std::string &out, int v) {
    out.push_back(char('0' + (v / 10) % 10));
    out.push_back(char('0' + v % 10));
}

void put_offset(std::string &out, int64_t us, bool colon) {
    out.push_back(us < 0 ? '-' : '+');
    // The sign is already written, so the divisions below work on the magnitude: 19800000000 is
    // 19800 s, 5 hours and 30 minutes, written "+05:30" or "+0530".
    if (us < 0) us = -us;
    int64_t secs = us / 1000000, rest = us % 1000000;
    put2(out, int(secs / 3600));
    if (colon) out.push_back(':');
    put2(out, int(secs / 60 % 60));
    // Seconds appear when they or the fraction are not zero: -1500000 with colons gives
    // "-00:00:01.500000".
    if (secs % 60 || rest) {
        if (colon) out.push_back(':');
        put2(out, int(secs % 60));
        if (rest) {
            // Holds exactly the point, six digits and the closing null, as `rest` is below
            // 1000000.
            char buf[8];
            std::snprintf(buf, sizeof buf, ".%06lld", (long long)rest);
            out += buf;
        }
    }
}

}  // namespace

std::string format_datetime(const DateTime &d, std::string_view fmt) {
    std::string out;
    out.reserve(fmt.size() + 8);
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        // A lone '%' at the end of the format is copied as it is.
        if (c != '%' || i + 1 == fmt.size()) {
            out.push_back(c);
            continue;
        }
        char k = fmt[++i];
        switch (k) {
        // The year is not padded: 987 gives "987".
        case 'Y': out += std::to_string(d.year); break;
        case 'm': put2(out, d.month); break;
        case 'd': put2(out, d.day); break;
        case 'H': put2(out, d.hour); break;
        case 'M': put2(out, d.minute); break;
        case 'S': put2(out, d.second); break;
        case 'y': put2(out, d.year % 100); break;
        case 'f': {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%06d", d.microsecond);
            out += buf;
            break;
        }
        case 'z':
            // A date-time without an offset adds nothing here, nor for "%:z" and "%Z".
            if (d.utcoffset_us) put_offset(out, *d.utcoffset_us, false);
            break;
        case ':':
            if (i + 1 < fmt.size() && fmt[i + 1] == 'z') {
                ++i;
                if (d.utcoffset_us) put_offset(out, *d.utcoffset_us, true);
            } else {
                // Only 'z' may follow the colon; otherwise both characters are kept, and the next
                // one is read as ordinary text.
                out += "%:";
            }
            break;
        case 'Z':
            if (d.utcoffset_us) {
                out += "UTC";
                // A zero offset gives plain "UTC", another one for example "UTC+05:30".
                if (*d.utcoffset_us) {
                    std::string off;
                    put_offset(off, *d.utcoffset_us, true);
                    out += off;
                }
            }
            break;
        case '%': out.push_back('%'); break;
        default: {
            // Names of days and months and the other directives: the C library in the C locale,
            // as the interpreter defers to it too.
            std::tm tm{};
            tm.tm_year = d.year - 1900;
            tm.tm_mon = d.month - 1;
            tm.tm_mday = d.day;
            tm.tm_hour = d.hour;
            tm.tm_min = d.minute;
            tm.tm_sec = d.second;
            tm.tm_isdst = -1;
            // Day of the week and of the year, which strftime reads but does not compute.
            static const int cum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
            int y = d.year;
            bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
            // Days before this one in the year, from 0: 1 March 2024 gives 59 + 1 - 1 + 1 = 60,
            // which is 31 + 29.
            tm.tm_yday = cum[(d.month - 1) % 12] + d.day - 1 + (leap && d.month > 2 ? 1 : 0);
            int64_t days = d.wall_us() / 86400000000LL;  // days since 0001-01-01 (a Monday)
            // The C library counts from Sunday as 0, so day 0, a Monday, must give 1.
            tm.tm_wday = int((days + 1) % 7);
            char spec[3] = {'%', k, 0};
            char buf[128];
            size_t n = std::strftime(buf, sizeof buf, spec, &tm);
            // When the result is empty or does not fit, `n` is 0 and nothing is taken from the
            // buffer.
            out.append(buf, n);
        }
        }
    }
    return out;
}

}  // namespace kiv
