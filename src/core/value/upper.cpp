// Upper-casing of texts, as the interpreter's `str.upper` makes it.
#include "value/texts.h"

#include <algorithm>
#include <iterator>

namespace kiv {

namespace {

/// One-to-one upper-case mappings: `count` code points from `first`, `stride` apart, each mapped
/// to itself plus `delta`.
struct UpperRun {
    uint32_t first;
    uint16_t count;
    uint8_t stride;
    int32_t delta;
};
/// A code point whose upper-case form is two or three code points (unused places hold 0).
struct UpperSpecial {
    uint32_t cp;
    uint32_t to[3];
};

#include "value/unicode_upper.inc"

/// Appends the upper-case form of code point `c`, as the interpreter's `str.upper()` gives it.
void put_upper(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += char(c >= 'a' && c <= 'z' ? c - 0x20 : c);
        return;
    }
    const auto *run = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), c,
                                       [](uint32_t x, const UpperRun &r) { return x < r.first; });
    if (run != std::begin(kUpperRuns)) {
        --run;
        uint32_t offset = c - run->first;
        if (offset % run->stride == 0 && offset / run->stride < run->count)
            return put_utf8(out, uint32_t(int64_t(c) + run->delta));
    }
    const auto *sp = std::lower_bound(std::begin(kUpperSpecials), std::end(kUpperSpecials), c,
                                      [](const UpperSpecial &m, uint32_t x) { return m.cp < x; });
    if (sp != std::end(kUpperSpecials) && sp->cp == c) {
        for (uint32_t t : sp->to)
            if (t) put_utf8(out, t);
        return;
    }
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
        if (i + n > s.size()) {
            put_utf8(out, 0xFFFD);
            break;
        }
        for (size_t k = 1; k < n; ++k) c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
        put_upper(out, c);
        i += n;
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

}  // namespace kiv
