// Upper-casing of texts, as the interpreter's `str.upper` makes it.
#include "value/texts.h"

namespace kiv {

namespace {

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

/// The upper-case form of one code point for the scripts that test-management attributes use
/// (Latin, Greek, Cyrillic); others stay as they are. `ß` becomes "SS" as the interpreter makes it.
void put_upper(std::string &out, uint32_t c) {
    if (c >= 'a' && c <= 'z') c -= 0x20;
    else if (c == 0xDF) return void(out += "SS");
    else if (c == 0xB5) c = 0x39C;
    else if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) c -= 0x20;
    else if (c == 0xFF) c = 0x178;
    else if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs: mostly even upper, odd lower; 0x139-0x148 and 0x179-0x17E the other way.
        bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (c == 0x131) c = 'I';
        else if (c == 0x17F) c = 'S';
        else if (c != 0x130 && c != 0x138 && c != 0x149 && ((c & 1) == (odd_upper ? 0 : 1))) c -= 1;
    } else if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) c -= 0x20;
    else if (c == 0x3C2) c = 0x3A3;
    else if (c >= 0x430 && c <= 0x44F) c -= 0x20;
    else if (c >= 0x450 && c <= 0x45F) c -= 0x50;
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
        else c = b & 0x07, n = 4;
        if (i + n > s.size()) n = s.size() - i;  // texts are valid UTF-8; stay in bounds regardless
        for (size_t k = 1; k < n; ++k) c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
        put_upper(out, c);
        i += n;
    }
    return out;
}

}  // namespace kiv
