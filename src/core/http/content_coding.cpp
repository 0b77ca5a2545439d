#include "http/content_coding.h"

#include <zlib.h>

#include <algorithm>

namespace kiv::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

}  // namespace

Coding coding_of(std::string_view value) {
    value = trim(value);
    if (value.empty() || iequals(value, "identity")) return Coding::Identity;
    if (iequals(value, "gzip") || iequals(value, "x-gzip")) return Coding::Gzip;
    return Coding::Unsupported;
}

Inflated gunzip(std::string_view in, size_t max, std::string &out) {
    out.clear();
    if (in.empty()) return Inflated::Ok;  // an empty body stays empty, as the interpreter reads it
    z_stream z{};
    // 16 + MAX_WBITS: gzip framing only, as the header says.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Inflated::Corrupt;
    struct End {
        z_stream *z;
        ~End() { inflateEnd(z); }
    } end{&z};
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = uInt(in.size());
    if (in.size() != z.avail_in) return Inflated::TooLarge;  // beyond 4 GiB: never a body we take
    char chunk[16384];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef *>(chunk);
        z.avail_out = sizeof chunk;
        int rc = inflate(&z, Z_NO_FLUSH);
        size_t got = sizeof chunk - z.avail_out;
        if (out.size() + got > max) return Inflated::TooLarge;
        out.append(chunk, got);
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) return Inflated::Ok;
            // Another gzip member follows (concatenated files are one gzip body).
            if (inflateReset(&z) != Z_OK) return Inflated::Corrupt;
            continue;
        }
        // Z_BUF_ERROR with fresh output room: the input ended inside a member.
        if (rc != Z_OK) return Inflated::Corrupt;
    }
}

}  // namespace kiv::http
