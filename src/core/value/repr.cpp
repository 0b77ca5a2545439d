// The interpreter's text forms of values: `str`, `repr` and the names of types.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "value/recursion.h"
#include "value/value-internal.h"

namespace kiv {

namespace {

using detail::floor_div;
using detail::kUsPerDay;
using detail::kUsPerSecond;

#include "value/repr_printable.inc"

// ---------------------------------------------------------------------------------------------
// Small writers. All append to one buffer; none allocates beyond the buffer's growth.

void put_int(std::string &out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

/// Zero-padded decimal of a non-negative value, at least `width` digits.
void put_padded(std::string &out, int64_t v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    for (int n = int(r.ptr - buf); n < width; ++n) out.push_back('0');
    out.append(buf, r.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

void put_hex_escape(std::string &out, uint32_t cp) {
    char buf[10];
    int digits;
    buf[0] = '\\';
    if (cp <= 0xff) {
        buf[1] = 'x';
        digits = 2;
    } else if (cp <= 0xffff) {
        buf[1] = 'u';
        digits = 4;
    } else {
        buf[1] = 'U';
        digits = 8;
    }
    for (int i = 0; i < digits; ++i) buf[2 + i] = kHex[(cp >> (4 * (digits - 1 - i))) & 0xf];
    out.append(buf, size_t(2 + digits));
}

void put_real(std::string &out, double d) {
    if (std::isnan(d)) {
        out += "nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest round-trip digits in scientific form, e.g. "-1.2345e-05", re-laid out below.
    char sci[32];
    const char *end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    const char *p = sci;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[20];
    int nd = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
    const int decpt = exp10 + 1;  // digits read as 0.d1d2... x 10^decpt

    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(size_t(-decpt), '0');
            out.append(digits, size_t(nd));
        } else if (decpt >= nd) {
            out.append(digits, size_t(nd));
            out.append(size_t(decpt - nd), '0');
            out += ".0";
        } else {
            out.append(digits, size_t(decpt));
            out.push_back('.');
            out.append(digits + decpt, size_t(nd - decpt));
        }
        return;
    }
    out.push_back(digits[0]);
    if (nd > 1) {
        out.push_back('.');
        out.append(digits + 1, size_t(nd - 1));
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    put_padded(out, exp10 < 0 ? -exp10 : exp10, 2);
}

bool is_printable(uint32_t cp) {
    if (cp < 0x7f) return cp >= 0x20;
    // First range whose end is >= cp; printable when it also starts at or before cp.
    const auto *first = std::begin(kPrintableRanges), *last = std::end(kPrintableRanges);
    const auto *it = std::lower_bound(first, last, cp, [](const uint32_t(&r)[2], uint32_t c) { return r[1] < c; });
    return it != last && (*it)[0] <= cp;
}

/// Length of the well-formed UTF-8 sequence at `p` (with its code point), or 0 if there is none.
/// Well-formed is the interpreter's strict reading: no overlongs, no surrogates, nothing above U+10FFFF.
size_t decode_utf8(const unsigned char *p, const unsigned char *end, uint32_t &cp) {
    const unsigned b0 = p[0];
    const size_t avail = size_t(end - p);
    auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) return 0;
        cp = ((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (b0 == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (b0 == 0xED && p[1] > 0x9F) return 0;  // surrogate
        cp = ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (b0 == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
        cp = ((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        return 4;
    }
    return 0;
}

/// Single quotes unless the content has a single quote and no double quote.
char choose_quote(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    return has_single && s.find('"') == std::string_view::npos ? '"' : '\'';
}

/// Appends the escape of an ASCII byte that a text or bytes repr writes escaped (the quote, a
/// backslash, a control byte; with `high`, every byte from 0x7f) and returns true; false for a byte
/// written as it is.
bool put_ascii_escape(std::string &out, unsigned char c, char quote, bool high) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out.push_back('\\');
        out.push_back(char(c));
    } else if (c == '\t') {
        out += "\\t";
    } else if (c == '\n') {
        out += "\\n";
    } else if (c == '\r') {
        out += "\\r";
    } else if (c < 0x20 || c == 0x7f || (high && c > 0x7f)) {
        put_hex_escape(out, c);
    } else {
        return false;
    }
    return true;
}

// A byte that is not part of well-formed UTF-8 is shown as the lone surrogate U+DC80..U+DCFF, which
// is what the interpreter holds after decoding the same bytes with the "surrogateescape" handler.
// So the repr stays total and says exactly which bytes were bad.
void put_text_repr(std::string &out, std::string_view s) {
    const char quote = choose_quote(s);
    out.reserve(out.size() + s.size() + 2);
    out.push_back(quote);
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            if (!put_ascii_escape(out, c, quote, false)) out.push_back(char(c));
            ++p;
            continue;
        }
        uint32_t cp;
        const size_t n = decode_utf8(p, end, cp);
        if (n == 0) {
            put_hex_escape(out, 0xDC00u + c);
            ++p;
        } else {
            if (is_printable(cp)) out.append(reinterpret_cast<const char *>(p), n);
            else put_hex_escape(out, cp);
            p += n;
        }
    }
    out.push_back(quote);
}

void put_bytes_repr(std::string &out, std::string_view s) {
    const char quote = choose_quote(s);
    out.reserve(out.size() + s.size() + 3);
    out.push_back('b');
    out.push_back(quote);
    for (const char ch : s)
        if (!put_ascii_escape(out, static_cast<unsigned char>(ch), quote, true)) out.push_back(ch);
    out.push_back(quote);
}

// ---------------------------------------------------------------------------------------------
// Date-times and time spans.

struct SpanParts {
    int64_t days, seconds, micros;  // 0 <= seconds < 86400, 0 <= micros < 10^6 (the interpreter's form)
};
SpanParts split_span(int64_t us) {
    const auto [days, rest] = floor_div(us, kUsPerDay);
    return {days, rest / kUsPerSecond, rest % kUsPerSecond};
}

void put_timespan_str(std::string &out, int64_t us) {
    const SpanParts s = split_span(us);
    if (s.days != 0) {
        put_int(out, s.days);
        out += (s.days == 1 || s.days == -1) ? " day, " : " days, ";
    }
    put_int(out, s.seconds / 3600);
    out.push_back(':');
    put_padded(out, s.seconds / 60 % 60, 2);
    out.push_back(':');
    put_padded(out, s.seconds % 60, 2);
    if (s.micros != 0) {
        out.push_back('.');
        put_padded(out, s.micros, 6);
    }
}

void put_timespan_repr(std::string &out, int64_t us) {
    const SpanParts s = split_span(us);
    out += "datetime.timedelta(";
    const char *sep = "";
    if (s.days != 0) {
        out += "days=";
        put_int(out, s.days);
        sep = ", ";
    }
    if (s.seconds != 0) {
        out += sep;
        out += "seconds=";
        put_int(out, s.seconds);
        sep = ", ";
    }
    if (s.micros != 0) {
        out += sep;
        out += "microseconds=";
        put_int(out, s.micros);
        sep = ", ";
    }
    if (*sep == '\0') out.push_back('0');
    out.push_back(')');
}

void put_utcoffset(std::string &out, int64_t off) {
    out.push_back(off < 0 ? '-' : '+');
    // |offset| of a valid zone is below one day; unsigned negation keeps even INT64_MIN defined.
    const uint64_t mag = off < 0 ? 0 - uint64_t(off) : uint64_t(off);
    const int64_t secs = int64_t(mag / kUsPerSecond), micros = int64_t(mag % kUsPerSecond);
    put_padded(out, secs / 3600, 2);
    out.push_back(':');
    put_padded(out, secs / 60 % 60, 2);
    if (secs % 60 != 0 || micros != 0) {
        out.push_back(':');
        put_padded(out, secs % 60, 2);
        if (micros != 0) {
            out.push_back('.');
            put_padded(out, micros, 6);
        }
    }
}

void put_datetime_str(std::string &out, const DateTime &d) {
    put_padded(out, d.year, 4);
    out.push_back('-');
    put_padded(out, d.month, 2);
    out.push_back('-');
    put_padded(out, d.day, 2);
    out.push_back(' ');
    put_padded(out, d.hour, 2);
    out.push_back(':');
    put_padded(out, d.minute, 2);
    out.push_back(':');
    put_padded(out, d.second, 2);
    if (d.microsecond != 0) {
        out.push_back('.');
        put_padded(out, d.microsecond, 6);
    }
    if (d.utcoffset_us) put_utcoffset(out, *d.utcoffset_us);
}

void put_datetime_repr(std::string &out, const DateTime &d) {
    out += "datetime.datetime(";
    const int fields[] = {d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond};
    // Trailing zero microsecond, then a zero second under it, are left out; hour and minute never are.
    const int n = d.microsecond != 0 ? 7 : d.second != 0 ? 6 : 5;
    for (int i = 0; i < n; ++i) {
        if (i) out += ", ";
        put_int(out, fields[i]);
    }
    if (d.utcoffset_us) {
        if (*d.utcoffset_us == 0) {
            out += ", tzinfo=datetime.timezone.utc";
        } else {
            out += ", tzinfo=datetime.timezone(";
            put_timespan_repr(out, *d.utcoffset_us);
            out.push_back(')');
        }
    }
    out.push_back(')');
}

// ---------------------------------------------------------------------------------------------
// Types.

const char *tag_name(TypeTag t) {
    switch (t) {
    case TypeTag::Object: return "object";
    case TypeTag::NoneType: return "NoneType";
    case TypeTag::Bool: return "bool";
    case TypeTag::Int: return "int";
    case TypeTag::Real: return "float";
    case TypeTag::Text: return "str";
    case TypeTag::Bytes: return "bytes";
    case TypeTag::List: return "list";
    case TypeTag::Tuple: return "tuple";
    case TypeTag::Dict: return "dict";
    case TypeTag::DateTime: return "datetime.datetime";
    case TypeTag::TimeSpan: return "datetime.timedelta";
    case TypeTag::Element: return "tavrin.kivreport.toplevel.kivreportelement.KivReportElement";
    case TypeTag::Foreign: return "object";
    }
    return "object";
}

void put_type(std::string &out, const TypeRef &t) {
    if (t.tag == TypeTag::Foreign && t.foreign) {
        out += t.foreign->str();
        return;
    }
    out += "<class '";
    out += tag_name(t.tag);
    out += "'>";
}

// ---------------------------------------------------------------------------------------------
// repr of any value. Containers are walked with an explicit stack, so nesting depth costs heap,
// never native stack; a container met again inside itself is written as the interpreter does
// for a self-referencing one (`[...]`, `(...)`, `{...}`).

void put_scalar_repr(std::string &out, const Value &v) {
    switch (v.kind()) {
    case Kind::None: out += "None"; break;
    case Kind::Bool: out += v.as_bool() ? "True" : "False"; break;
    case Kind::Int: put_int(out, v.as_int()); break;
    case Kind::Real: put_real(out, v.as_real()); break;
    case Kind::Text: put_text_repr(out, v.as_text()); break;
    case Kind::DateTime: put_datetime_repr(out, v.as_datetime()); break;
    case Kind::TimeSpan: put_timespan_repr(out, v.as_timespan().us); break;
    case Kind::Bytes: put_bytes_repr(out, v.as_bytes().data); break;
    case Kind::Element: {
        // Held while its representation runs: a class's own may drop `v` from where it lives. An
        // element's representation may hold itself (its tag or name), so each level is counted.
        const Ref<Object> e(v.as_element<Object>());
        RecursionGuard guard(" while getting the repr of an object");
        out += e ? static_cast<const Referent *>(e.get())->repr() : std::string("None");
        break;
    }
    case Kind::Type: put_type(out, v.as_type()); break;
    case Kind::Foreign: out += Ref<Foreign>(&v.as_foreign())->repr(); break;  // held, as an element
    case Kind::Packed:
        // Never handed out: written as the values it packs, should a diagnostic ever print one.
        out += '<';
        for (size_t i = 0; i < v.packed_size(); ++i) {
            if (i) out += ", ";
            v.packed_values()[i].append_repr(out);
        }
        out += '>';
        break;
    case Kind::List:
    case Kind::Dict: break;  // handled by put_repr
    }
}

class ReprWriter {
public:
    explicit ReprWriter(std::string &out) : out_(out) {}

    void write(const Value &root) {
        open(root);
        while (!stack_.empty()) {
            Frame &f = stack_.back();
            if (f.dict) f.next = f.cursor.next(*f.dict);
            // The size is read at each item: an item's representation may run code that changes
            // the container, and the walk then goes on with what it holds, as the interpreter's does.
            if (f.next >= f.size()) {
                close(f);
                continue;
            }
            if (f.written) out_ += ", ";
            f.written = true;
            const Value *child;
            if (f.dict) {
                const auto &item = f.dict->items[f.next];
                put_text_repr(out_, item.first);
                out_ += ": ";
                child = &item.second;
                f.cursor.took(*f.dict, f.next, child->kind() >= Kind::List);  // scalars run no code
            } else {
                child = &f.list->items[f.next];
            }
            ++f.next;
            open(*child);  // may grow the stack: `f` is not used after this
        }
    }

private:
    struct Frame {
        Value held;  ///< the container, held: code run by an item's representation may drop it elsewhere
        const List *list;
        const Dict *dict;
        size_t next;
        DictCursor cursor;  ///< for a dictionary
        bool written = false;
        const void *obj() const { return list ? static_cast<const void *>(list) : dict; }
        size_t size() const { return dict ? dict->items.size() : list->items.size(); }
    };
    // Beyond this depth the open containers are also kept in a hash set, so that the
    // self-reference check stays O(1) for deep values.
    static constexpr size_t kScanDepth = 64;

    bool is_open(const void *obj) const {
        const size_t n = std::min(stack_.size(), kScanDepth);
        for (size_t i = 0; i < n; ++i)
            if (stack_[i].obj() == obj) return true;
        return !deep_.empty() && deep_.count(obj) != 0;
    }

    void open(const Value &v) {
        const List *list = nullptr;
        const Dict *dict = nullptr;
        if (v.kind() == Kind::List) list = &v.as_list();
        else if (v.kind() == Kind::Dict) dict = &v.as_dict();
        else return put_scalar_repr(out_, v);

        const char *opener = dict ? "{" : list->is_tuple ? "(" : "[";
        if (is_open(list ? static_cast<const void *>(list) : dict)) {
            out_ += opener;
            out_ += "...";
            out_ += dict ? "}" : list->is_tuple ? ")" : "]";
            return;
        }
        out_ += opener;
        if (stack_.size() >= kScanDepth) deep_.insert(list ? static_cast<const void *>(list) : dict);
        stack_.push_back({v, list, dict, 0});
    }

    void close(const Frame &f) {
        if (f.dict) {
            out_.push_back('}');
        } else if (f.list->is_tuple) {
            out_ += f.size() == 1 ? ",)" : ")";
        } else {
            out_.push_back(']');
        }
        if (stack_.size() > kScanDepth) deep_.erase(f.obj());
        stack_.pop_back();
    }

    std::string &out_;
    std::vector<Frame> stack_;
    std::unordered_set<const void *> deep_;
};

}  // namespace

void Value::append_repr(std::string &out) const {
    if (kind() == Kind::List || kind() == Kind::Dict) ReprWriter(out).write(*this);
    else put_scalar_repr(out, *this);
}

void Value::append_str(std::string &out) const {
    switch (kind()) {
    case Kind::Text: out += as_text(); break;
    case Kind::DateTime: put_datetime_str(out, as_datetime()); break;
    case Kind::TimeSpan: put_timespan_str(out, as_timespan().us); break;
    case Kind::Foreign: out += Ref<Foreign>(&as_foreign())->str(); break;  // held, as in `put_scalar_repr`
    default: append_repr(out); break;
    }
}

std::string Value::str() const {
    if (kind() == Kind::Text) return as_text();
    std::string out;
    append_str(out);
    return out;
}

std::string Value::repr() const {
    std::string out;
    append_repr(out);
    return out;
}

std::string Value::type_name() const {
    switch (kind()) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Real: return "float";
    case Kind::Text: return "str";
    case Kind::DateTime: return "datetime.datetime";
    case Kind::TimeSpan: return "datetime.timedelta";
    case Kind::Bytes: return "bytes";
    case Kind::List: return as_list().is_tuple ? "tuple" : "list";
    case Kind::Dict: return "dict";
    case Kind::Element: {
        const Referent *e = as_element<Referent>();
        return e ? e->class_full_name() : "NoneType";
    }
    case Kind::Type: return "type";
    case Kind::Foreign: return as_foreign().type_name();
    case Kind::Packed: return "packed";
    }
    return "object";
}

std::string type_str(const TypeRef &t) {
    std::string out;
    put_type(out, t);
    return out;
}

std::string repr_text(std::string_view utf8) {
    std::string out;
    put_text_repr(out, utf8);
    return out;
}

std::string repr_real(double d) {
    std::string out;
    put_real(out, d);
    return out;
}

}  // namespace kiv
