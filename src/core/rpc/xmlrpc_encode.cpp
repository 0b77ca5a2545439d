// Writing XML-RPC documents. The layout follows the interpreter's own marshaller (one element per
// line at the structural levels), so captured traffic reads the same from either peer.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "rpc/xmlrpc.h"

namespace kiv::rpc {

namespace {

// Appends `s` as XML character data: markup characters escaped, invalid UTF-8 and characters that
// XML 1.0 forbids replaced by U+FFFD, and CR written as a reference so the peer's parser keeps it.
void put_text(std::string &out, std::string_view s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            case '\t':
            case '\n': out += char(c); break;
            default:
                if (c < 0x20) out += kReplacement;
                else out += char(c);
            }
            ++p;
            continue;
        }
        // Multi-byte sequence: validate it as UTF-8 (no overlongs, no surrogates, max U+10FFFF).
        size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || c > 0xF4 || size_t(end - p) < n) {
            out += kReplacement;
            ++p;
            continue;
        }
        uint32_t cp = c & (0xFF >> (n + 1));
        bool ok = true;
        for (size_t i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (ok && (cp == 0xFFFE || cp == 0xFFFF)) ok = false;
        if (!ok) {
            out += kReplacement;
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char *>(p), n);
        p += n;
    }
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
    int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    out.append(buf, size_t(n));
}

void put_scalar(std::string &out, const Value &v) {
    switch (v.kind()) {
    case Kind::None: out += "<value><nil/></value>"; return;
    case Kind::Bool: out += v.as_bool() ? "<value><boolean>1</boolean></value>" : "<value><boolean>0</boolean></value>"; return;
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
        int n = std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                              d.minute, d.second);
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

void encode_value(std::string &out, const Value &root) {
    // Iterative, so a deeply nested value cannot overflow the stack.
    struct Frame {
        const Value *v;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    auto open = [&](const Value &v) {
        if (v.is_list()) {
            out += "<value><array><data>\n";
            stack.push_back({&v});
        } else if (v.is_dict()) {
            out += "<value><struct>\n";
            stack.push_back({&v});
        } else {
            put_scalar(out, v);
            out += '\n';
        }
    };
    open(root);
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (!f.v) {  // marker: the struct member whose container value just closed
            out += "</member>\n";
            stack.pop_back();
            continue;
        }
        if (f.v->is_list()) {
            const List &l = f.v->as_list();
            if (f.next == l.items.size()) {
                out += "</data></array></value>\n";
                stack.pop_back();
                continue;
            }
            open(l.items[f.next++]);
            continue;
        }
        const Dict &d = f.v->as_dict();
        if (f.next == d.items.size()) {
            out += "</struct></value>\n";
            stack.pop_back();
            continue;
        }
        const auto &kv = d.items[f.next++];
        out += "<member>\n<name>";
        put_text(out, kv.first);
        out += "</name>\n";
        if (kv.second.is_list() || kv.second.is_dict()) {
            stack.push_back(Frame{nullptr});
            open(kv.second);
        } else {
            put_scalar(out, kv.second);
            out += "\n</member>\n";
        }
    }
    // Trailing newline belongs to the caller's layout; drop the one the last close wrote.
    if (!out.empty() && out.back() == '\n') out.pop_back();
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
    out += "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n";
    encode_value(out, result);
    out += "\n</param>\n</params>\n</methodResponse>\n";
}

void encode_fault(std::string &out, int code, std::string_view message) {
    out += "<?xml version='1.0'?>\n<methodResponse>\n<fault>\n<value><struct>\n<member>\n<name>faultCode</name>\n";
    put_scalar(out, Value(code));
    out += "\n</member>\n<member>\n<name>faultString</name>\n";
    put_scalar(out, Value(std::string(message)));
    out += "\n</member>\n</struct></value>\n</fault>\n</methodResponse>\n";
}

}  // namespace kiv::rpc
