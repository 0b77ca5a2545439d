// Text operations of the interpreter beyond `str` and `repr`: upper- and lower-casing as `str.upper` and
// `str.lower` make them, UTF-8 encoding and decimal parsing.
#include "value/texts.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace kiv {

namespace {

/// One-to-one case mappings: `count` code points from `first`, `stride` apart, each mapped to itself
/// plus `delta`.
struct CaseRun {
    uint32_t first;
    uint16_t count;
    uint8_t stride;
    int32_t delta;
};
/// A code point whose case form is two or three code points (unused places hold 0).
struct CaseSpecial {
    uint32_t cp;
    uint32_t to[3];
};
/// The code points from `first` to `last`, both included.
struct CodeRange {
    uint32_t first, last;
};

/// Code points from `first` to `last` that are the decimal digits `value`, `value + 1`, ...
struct DigitRun {
    uint32_t first, last;
    uint8_t value;
};

#include "value/texts_decimal.inc"
#include "value/texts_lower.inc"
#include "value/texts_upper.inc"

/// Appends the form of code point `c` (not ASCII) that the tables give; `c` itself when they name none.
template <size_t R, size_t S>
void put_mapped(std::string &out, uint32_t c, const CaseRun (&runs)[R], const CaseSpecial (&specials)[S]) {
    const auto *run =
        std::upper_bound(std::begin(runs), std::end(runs), c, [](uint32_t x, const CaseRun &r) { return x < r.first; });
    if (run != std::begin(runs)) {
        --run;
        uint32_t offset = c - run->first;
        if (offset % run->stride == 0 && offset / run->stride < run->count)
            return put_utf8(out, uint32_t(int64_t(c) + run->delta));
    }
    const auto *sp = std::lower_bound(std::begin(specials), std::end(specials), c,
                                      [](const CaseSpecial &m, uint32_t x) { return m.cp < x; });
    if (sp != std::end(specials) && sp->cp == c) {
        for (uint32_t t : sp->to)
            if (t) put_utf8(out, t);
        return;
    }
    put_utf8(out, c);
}

template <size_t N> bool in_ranges(uint32_t c, const CodeRange (&ranges)[N]) {
    const auto *r = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                     [](uint32_t x, const CodeRange &g) { return x < g.first; });
    return r != std::begin(ranges) && c <= (r - 1)->last;
}

/// Calls `f(c)` for each code point `c` of a UTF-8 text.
template <class F> void each_code_point(std::string_view s, F &&f) {
    for (size_t i = 0; i < s.size();) {
        unsigned char b = s[i];
        uint32_t c;
        size_t n;
        if (b < 0x80) c = b, n = 1;
        else if ((b >> 5) == 6) c = b & 0x1F, n = 2;
        else if ((b >> 4) == 14) c = b & 0x0F, n = 3;
        else if ((b >> 3) == 30) c = b & 0x07, n = 4;
        else c = 0xFFFD, n = 1;  // texts are valid UTF-8; a stray byte still gives a character
        if (i + n > s.size()) {
            f(uint32_t(0xFFFD));
            break;
        }
        for (size_t k = 1; k < n; ++k) c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
        f(c);
        i += n;
    }
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr uint32_t kCapitalSigma = 0x3A3;

/// Whether the capital sigma at `cps[i]` ends a word: a cased letter before it and none after it,
/// case-ignorable code points between skipped.
bool final_sigma(const std::vector<uint32_t> &cps, size_t i) {
    size_t j = i;
    while (j > 0 && in_ranges(cps[j - 1], kCaseIgnorable)) --j;
    if (j == 0 || !in_ranges(cps[j - 1], kCased)) return false;
    size_t k = i + 1;
    while (k < cps.size() && in_ranges(cps[k], kCaseIgnorable)) ++k;
    return k == cps.size() || !in_ranges(cps[k], kCased);
}

}  // namespace

std::string upper_text(std::string_view s) {
    std::string out(s);
    if (is_ascii(s)) {
        for (char &c : out)
            if (c >= 'a' && c <= 'z') c = char(c - 0x20);
        return out;
    }
    out.clear();
    each_code_point(s, [&](uint32_t c) {
        if (c < 0x80) out += char(c >= 'a' && c <= 'z' ? c - 0x20 : c);
        else put_mapped(out, c, kUpperRuns, kUpperSpecials);
    });
    return out;
}

std::string lower_text(std::string_view s) {
    std::string out(s);
    if (is_ascii(s)) {
        for (char &c : out)
            if (c >= 'A' && c <= 'Z') c = char(c + 0x20);
        return out;
    }
    out.clear();
    // A capital sigma reads its neighbours on both sides, so the text is decoded first.
    std::vector<uint32_t> cps;
    cps.reserve(s.size());
    each_code_point(s, [&](uint32_t c) { cps.push_back(c); });
    for (size_t i = 0; i < cps.size(); ++i) {
        uint32_t c = cps[i];
        if (c < 0x80) out += char(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
        else if (c == kCapitalSigma) put_utf8(out, final_sigma(cps, i) ? 0x3C2 : 0x3C3);
        else put_mapped(out, c, kLowerRuns, kLowerSpecials);
    }
    return out;
}

/// Appends the UTF-8 encoding of code point `c`.
void put_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) out += char(c);
    else if (c < 0x800) out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
    else if (c < 0x10000)
        out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    else
        out += char(0xF0 | (c >> 18)), out += char(0x80 | ((c >> 12) & 0x3F)), out += char(0x80 | ((c >> 6) & 0x3F)),
            out += char(0x80 | (c & 0x3F));
}

std::optional<int64_t> parse_decimal(std::string_view s) {
    // int() reads a code point past ASCII as the digit or the blank that the interpreter's database
    // makes it; any other one spoils the text. ASCII stays as it is: only six of its characters are
    // blanks there, and \x1c to \x1f are none.
    std::string mapped;
    std::string_view t = s;
    if (!is_ascii(s)) {
        bool spoilt = false;
        each_code_point(s, [&](uint32_t c) {
            if (c < 0x7F) {
                mapped += char(c);
                return;
            }
            const auto *d = std::upper_bound(std::begin(kDecimalDigits), std::end(kDecimalDigits), c,
                                             [](uint32_t x, const DigitRun &r) { return x < r.first; });
            if (d != std::begin(kDecimalDigits) && c <= (d - 1)->last)
                mapped += char('0' + (d - 1)->value + (c - (d - 1)->first));
            else if (in_ranges(c, kDecimalBlanks)) mapped += ' ';
            else spoilt = true;
        });
        if (spoilt) return std::nullopt;
        t = mapped;
    }
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, e = t.size();
    while (i < e && blank(t[i])) ++i;
    while (e > i && blank(t[e - 1])) --e;
    const bool negative = i < e && t[i] == '-';
    if (i < e && (t[i] == '+' || t[i] == '-')) ++i;
    // Digits, with single underscores between two of them.
    if (i == e || !digit(t[i])) return std::nullopt;
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t n = 0;
    for (; i < e; ++i) {
        if (t[i] == '_') {
            if (i + 1 == e || !digit(t[i + 1])) return std::nullopt;
            continue;
        }
        if (!digit(t[i])) return std::nullopt;
        const unsigned d = unsigned(t[i] - '0');
        if (n > (limit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return negative ? int64_t(0 - n) : int64_t(n);
}

}  // namespace kiv
