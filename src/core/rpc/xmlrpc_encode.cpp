// Writing XML-RPC documents. The layout follows the interpreter's own marshaller (one element per
// line at the structural levels), so captured traffic reads the same from either peer.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rpc/xmlrpc.h"
#include "xml/writer.h"

namespace kiv::rpc {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Bytes of the sequence at `s[i]` that encodes one character XML forbids (a surrogate, U+FFFE,
/// U+FFFF): its lead byte and the continuation bytes it announces; 1 for a byte that starts none.
size_t forbidden_length(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    if (c > 0xF4 || i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

/// Bit i set when byte p[i] of the sixteen there may need more than a copy in character data: a
/// markup character, a control character (CR included) or a byte of a multi-byte sequence.
inline unsigned text_care_mask(const char *p) {
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // Signed: bytes of 0x80 and above compare below 0x20 too.
    __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    return unsigned(_mm_movemask_epi8(m));
#else
    unsigned m = 0;
    for (unsigned i = 0; i < 16; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        m |= unsigned(c < 0x20 || c >= 0x80 || c == '&' || c == '<' || c == '>') << i;
    }
    return m;
#endif
}

// Appends `s` as XML character data: markup characters escaped, invalid UTF-8 and characters that
// XML 1.0 forbids replaced by U+FFFD (one per character, or per byte that starts none), and CR written
// as a reference so the peer's parser keeps it. Runs that need nothing are found sixteen bytes at a
// time and copied in one piece.
void put_text(std::string &out, std::string_view s) {
    size_t run = 0, i = 0;
    const auto flush_run = [&] { out.append(s.data() + run, i - run); };
    while (i < s.size()) {
        if (i + 16 <= s.size()) {
            unsigned m = text_care_mask(s.data() + i);
            if (!m) {
                i += 16;
                continue;
            }
            i += unsigned(std::countr_zero(m));
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::string_view rep;
        if (c >= 0x80) {
            if (size_t n = xml::valid_sequence(s, i)) {
                i += n;
                continue;
            }
            flush_run();
            out += kReplacement;
            i += forbidden_length(s, i);
            run = i;
            continue;
        } else {
            switch (c) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '\r': rep = "&#13;"; break;
            case '\t':
            case '\n': break;
            default:
                if (c < 0x20) rep = kReplacement;
            }
            if (rep.empty()) {
                ++i;
                continue;
            }
        }
        flush_run();
        out += rep;
        run = ++i;
    }
    flush_run();
}

void put_base64(std::string &out, std::string_view data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t line = 0;
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t n = uint32_t(uint8_t(data[i])) << 16;
        size_t rest = data.size() - i;
        if (rest > 1) n |= uint32_t(uint8_t(data[i + 1])) << 8;
        if (rest > 2) n |= uint8_t(data[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest > 1 ? kAlphabet[(n >> 6) & 63] : '=';
        out += rest > 2 ? kAlphabet[n & 63] : '=';
        // Lines of 76 characters, as the interpreter's encoder writes them.
        if ((line += 4) == 76) {
            out += '\n';
            line = 0;
        }
    }
    if (line) out += '\n';
}

void put_int(std::string &out, int64_t v) {
    char buf[24];
    out.append(buf, size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void put_scalar(std::string &out, const Value &v) {
    switch (v.kind()) {
    case Kind::None: out += "<value><nil/></value>"; return;
    case Kind::Bool:
        out += v.as_bool() ? "<value><boolean>1</boolean></value>" : "<value><boolean>0</boolean></value>";
        return;
    case Kind::Int: {
        int64_t i = v.as_int();
        bool wide = i > INT32_MAX || i < INT32_MIN;
        out += wide ? "<value><i8>" : "<value><int>";
        put_int(out, i);
        out += wide ? "</i8></value>" : "</int></value>";
        return;
    }
    case Kind::Real:
        out += "<value><double>";
        out += repr_real(v.as_real());
        out += "</double></value>";
        return;
    case Kind::Text:
        out += "<value><string>";
        put_text(out, v.as_text());
        out += "</string></value>";
        return;
    case Kind::DateTime: {
        const DateTime &d = v.as_datetime();
        char buf[40];
        int n = std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                              d.second);
        out += "<value><dateTime.iso8601>";
        out.append(buf, size_t(n));
        out += "</dateTime.iso8601></value>";
        return;
    }
    case Kind::Bytes:
        out += "<value><base64>\n";
        put_base64(out, v.as_bytes().data);
        out += "</base64></value>";
        return;
    default:
        // No XML-RPC form: the peer gets the text form rather than a failed call.
        out += "<value><string>";
        put_text(out, v.str());
        out += "</string></value>";
        return;
    }
}

}  // namespace

void Writer::done() {
    out_ += '\n';
    if (!in_struct_.empty() && in_struct_.back()) out_ += "</member>\n";
}

void Writer::begin_struct() {
    out_ += "<value><struct>\n";
    in_struct_.push_back(true);
}

void Writer::member(std::string_view name) {
    out_ += "<member>\n<name>";
    put_text(out_, name);
    out_ += "</name>\n";
}

void Writer::end_struct() {
    out_ += "</struct></value>";
    in_struct_.pop_back();
    done();
}

void Writer::begin_array() {
    out_ += "<value><array><data>\n";
    in_struct_.push_back(false);
}

void Writer::end_array() {
    out_ += "</data></array></value>";
    in_struct_.pop_back();
    done();
}

void Writer::text(std::string_view s) {
    out_ += "<value><string>";
    put_text(out_, s);
    out_ += "</string></value>";
    done();
}

void Writer::expect(size_t more) {
    if (out_.capacity() - out_.size() >= more) return;
    const size_t room = more > (out_.max_size() - out_.size()) / 2 ? out_.max_size() : out_.size() + more + more / 4;
    // Only a hint: without the room, the text grows as it goes.
    try {
        out_.reserve(room);
    } catch (const std::length_error &) {
    } catch (const std::bad_alloc &) {}
}

void Writer::scalar(const Value &v) {
    put_scalar(out_, v);
    done();
}

void Writer::value(const Value &root) {
    // Iterative, so a deeply nested value cannot overflow the stack.
    struct Frame {
        const Value *v;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    auto open = [&](const Value &v) {
        if (v.is_list()) {
            begin_array();
            stack.push_back({&v});
        } else if (v.is_dict()) {
            begin_struct();
            stack.push_back({&v});
        } else {
            scalar(v);
        }
    };
    open(root);
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.v->is_list()) {
            const List &l = f.v->as_list();
            if (f.next == l.items.size()) {
                stack.pop_back();
                end_array();
                continue;
            }
            open(l.items[f.next++]);
            continue;
        }
        const Dict &d = f.v->as_dict();
        if (f.next == d.items.size()) {
            stack.pop_back();
            end_struct();
            continue;
        }
        const auto &kv = d.items[f.next++];
        member(kv.first);
        open(kv.second);
    }
}

void encode_value(std::string &out, const Value &v) {
    Writer(out).value(v);
    // The trailing line feed belongs to the caller's layout.
    out.pop_back();
}

std::string wire_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c >= 0x80 ? xml::valid_sequence(s, i) : c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
        if (n) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        out += kReplacement;
        i += c >= 0x80 ? forbidden_length(s, i) : 1;
    }
    return out;
}

void encode_call(std::string &out, std::string_view method, const std::vector<Value> &params) {
    out += "<?xml version='1.0'?>\n<methodCall>\n<methodName>";
    put_text(out, method);
    out += "</methodName>\n<params>\n";
    for (const Value &p : params) {
        out += "<param>\n";
        encode_value(out, p);
        out += "\n</param>\n";
    }
    out += "</params>\n</methodCall>\n";
}

void encode_response(std::string &out, const Value &result) {
    out += kResponseHead;
    Writer(out).value(result);
    out += kResponseTail;
}

void encode_fault(std::string &out, int code, std::string_view message) {
    out += "<?xml version='1.0'?>\n<methodResponse>\n<fault>\n<value><struct>\n<member>\n<name>faultCode</name>\n";
    put_scalar(out, Value(code));
    out += "\n</member>\n<member>\n<name>faultString</name>\n";
    put_scalar(out, Value(std::string(message)));
    out += "\n</member>\n</struct></value>\n</fault>\n</methodResponse>\n";
}

}  // namespace kiv::rpc
