// The value model: dict lookup, calendar arithmetic, equality and the interpreter's text forms.
#include "value/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_set>

namespace kiv {

namespace {

constexpr int64_t kUsPerSecond = 1'000'000;
constexpr int64_t kUsPerDay = 86'400 * kUsPerSecond;
// Days from 1970-01-01 back to 0001-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kEpochToYearOne = 719'162;
// Dicts up to this size are searched linearly; a hash index does not pay for itself below it.
constexpr size_t kLinearDictMax = 8;

#include "value/unicode_printable.inc"

// ---------------------------------------------------------------------------------------------
// Calendar (days relative to 1970-01-01; valid for the whole proleptic Gregorian range).

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int &y, int &m, int &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(int64_t(yoe) + era * 400 + (m <= 2));
}

/// Floor division and its non-negative remainder, free of overflow for every int64.
struct FloorDiv {
    int64_t q, r;
};
FloorDiv floor_div(int64_t a, int64_t b) {
    int64_t q = a / b, r = a % b;
    if (r < 0) {
        r += b;
        --q;
    }
    return {q, r};
}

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
            if (c == static_cast<unsigned char>(quote) || c == '\\') {
                out.push_back('\\');
                out.push_back(char(c));
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c < 0x20 || c == 0x7f) {
                put_hex_escape(out, c);
            } else {
                out.push_back(char(c));
            }
            ++p;
            continue;
        }
        uint32_t cp;
        const size_t n = decode_utf8(p, end, cp);
        if (n == 0) {
            put_hex_escape(out, 0xDC00u + c);
            ++p;
        } else {
            if (is_printable(cp))
                out.append(reinterpret_cast<const char *>(p), n);
            else
                put_hex_escape(out, cp);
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
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            put_hex_escape(out, c);
        } else {
            out.push_back(ch);
        }
    }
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
        const Referent *e = std::get<ElementRef>(v.storage()).referent();
        out += e ? e->repr() : std::string("None");
        break;
    }
    case Kind::Type: put_type(out, v.as_type()); break;
    case Kind::Foreign: out += v.as_foreign().repr(); break;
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
            if (f.next == f.size) {
                close(f);
                continue;
            }
            if (f.next) out_ += ", ";
            const Value *child;
            if (f.dict) {
                const auto &item = f.dict->items[f.next];
                put_text_repr(out_, item.first);
                out_ += ": ";
                child = &item.second;
            } else {
                child = &f.list->items[f.next];
            }
            ++f.next;
            open(*child);  // may grow the stack: `f` is not used after this
        }
    }

private:
    struct Frame {
        const List *list;
        const Dict *dict;
        size_t next, size;
        const void *obj() const { return list ? static_cast<const void *>(list) : dict; }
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
        if (v.kind() == Kind::List)
            list = &v.as_list();
        else if (v.kind() == Kind::Dict)
            dict = &v.as_dict();
        else
            return put_scalar_repr(out_, v);

        const char *opener = dict ? "{" : list->is_tuple ? "(" : "[";
        if (is_open(list ? static_cast<const void *>(list) : dict)) {
            out_ += opener;
            out_ += "...";
            out_ += dict ? "}" : list->is_tuple ? ")" : "]";
            return;
        }
        out_ += opener;
        if (stack_.size() >= kScanDepth) deep_.insert(list ? static_cast<const void *>(list) : dict);
        stack_.push_back({list, dict, 0, dict ? dict->items.size() : list->items.size()});
    }

    void close(const Frame &f) {
        if (f.dict) {
            out_.push_back('}');
        } else if (f.list->is_tuple) {
            out_ += f.size == 1 ? ",)" : ")";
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

// ---------------------------------------------------------------------------------------------
// Equality.

bool int_equals_real(int64_t i, double d) {
    // Exact, as the interpreter compares int with float: 2**53 + 1 != 2.0**53.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;  // also NaN
    if (d != std::trunc(d)) return false;
    return int64_t(d) == i;
}

bool datetime_equals(const DateTime &a, const DateTime &b) {
    if (a.utcoffset_us.has_value() != b.utcoffset_us.has_value()) return false;
    if (!a.utcoffset_us) return a.wall_us() == b.wall_us();
    return a.wall_us() - *a.utcoffset_us == b.wall_us() - *b.utcoffset_us;
}

/// Compares two values without looking into containers; a container pair of the same kind
/// answers true here and leaves its items to the caller.
bool shallow_equals(const Value &a, const Value &b) {
    const Kind ka = a.kind(), kb = b.kind();
    const bool num_a = ka == Kind::Bool || ka == Kind::Int || ka == Kind::Real;
    const bool num_b = kb == Kind::Bool || kb == Kind::Int || kb == Kind::Real;
    if (num_a && num_b) {
        if (ka == Kind::Real && kb == Kind::Real) return a.as_real() == b.as_real();
        if (ka == Kind::Real) return int_equals_real(b.as_int(), a.as_real());
        if (kb == Kind::Real) return int_equals_real(a.as_int(), b.as_real());
        return a.as_int() == b.as_int();
    }
    if (ka != kb) return false;
    switch (ka) {
    case Kind::None: return true;
    case Kind::Text: return a.as_text() == b.as_text();
    case Kind::Bytes: return a.as_bytes() == b.as_bytes();
    case Kind::DateTime: return datetime_equals(a.as_datetime(), b.as_datetime());
    case Kind::TimeSpan: return a.as_timespan() == b.as_timespan();
    case Kind::Type: return a.as_type() == b.as_type();
    case Kind::Element: return std::get<ElementRef>(a.storage()) == std::get<ElementRef>(b.storage());
    case Kind::Foreign: return &a.as_foreign() == &b.as_foreign();
    case Kind::List: {
        const List &la = a.as_list(), &lb = b.as_list();
        return la.is_tuple == lb.is_tuple && la.items.size() == lb.items.size();
    }
    case Kind::Dict: return a.as_dict().size() == b.as_dict().size();
    default: return false;
    }
}

struct PairHash {
    size_t operator()(const std::pair<const void *, const void *> &p) const noexcept {
        const auto h = std::hash<const void *>{};
        return h(p.first) * 31 + h(p.second);
    }
};

// ---------------------------------------------------------------------------------------------
// Release of nested containers.

bool is_container(const Value &v) { return v.kind() == Kind::List || v.kind() == Kind::Dict; }

}  // namespace

/// Moves nested containers out of dying ones, so that releasing a deep value never recurses.
struct detail::ContainerRelease {
    /// If `v` holds the last reference to a container that holds containers, moves the container's
    /// items into `pending`, so that dropping `v` no longer recurses. Shared containers are left
    /// alone; a container of scalars is dropped as it is, its release is one level deep anyway.
    static void hollow_out(Value &v, std::vector<Value> &pending) {
        if (v.kind() == Kind::List) {
            List &l = v.as_list();
            if (l.ref_count() != 1 || std::none_of(l.items.begin(), l.items.end(), is_container)) return;
            for (Value &item : l.items) pending.push_back(std::move(item));
            l.items.clear();
        } else if (v.kind() == Kind::Dict) {
            Dict &d = v.as_dict();
            auto &items = d.items.items_;
            if (d.ref_count() != 1 ||
                std::none_of(items.begin(), items.end(), [](const auto &kv) { return is_container(kv.second); }))
                return;
            for (auto &item : items) pending.push_back(std::move(item.second));
            d.clear();
        }
    }

    /// Called with the items of a dying container: afterwards none of them owns a non-empty
    /// container, so the member destructors that run next go one level deep at most.
    template <typename Items, typename Get> static void release_nested(Items &items, Get get) {
        std::vector<Value> pending;
        for (auto &item : items) hollow_out(get(item), pending);
        while (!pending.empty()) {
            Value v = std::move(pending.back());
            pending.pop_back();
            hollow_out(v, pending);
        }
    }
};

List::~List() {
    detail::ContainerRelease::release_nested(items, [](Value &v) -> Value & { return v; });
}

// -------------------------------------------------------------------------------------------------
// Dict

Dict::~Dict() {
    detail::ContainerRelease::release_nested(items.items_,
                                             [](DictItems::value_type &kv) -> Value & { return kv.second; });
}

void Dict::rebuild_index() const {
    const auto &all = items.items_;
    size_t cap = 16;
    while (cap < all.size() * 2) cap *= 2;
    index_.assign(cap, 0);
    const size_t mask = cap - 1;
    const std::hash<std::string_view> hash;
    for (size_t i = 0; i < all.size(); ++i) {
        size_t slot = hash(all[i].first) & mask;
        while (index_[slot]) slot = (slot + 1) & mask;
        index_[slot] = uint32_t(i + 1);
    }
}

void Dict::index_item(size_t pos) const {
    if ((pos + 1) * 2 > index_.size()) return rebuild_index();
    const size_t mask = index_.size() - 1;
    size_t slot = std::hash<std::string_view>{}(items.items_[pos].first) & mask;
    while (index_[slot]) slot = (slot + 1) & mask;
    index_[slot] = uint32_t(pos + 1);
}

size_t Dict::locate(std::string_view key) const {
    const auto &all = items.items_;
    const size_t n = all.size();
    if (n <= kLinearDictMax) {
        for (size_t i = 0; i < n; ++i)
            if (all[i].first == key) return i;
        return n;
    }
    if (index_.empty()) rebuild_index();
    const size_t mask = index_.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(key) & mask;; slot = (slot + 1) & mask) {
        const uint32_t at = index_[slot];
        if (at == 0) return n;
        if (all[at - 1].first == key) return at - 1;
    }
}

const Value *Dict::find(std::string_view key) const {
    const size_t i = locate(key);
    return i < items.size() ? &items[i].second : nullptr;
}

Value *Dict::find(std::string_view key) {
    const size_t i = locate(key);
    return i < items.size() ? &items.items_[i].second : nullptr;
}

void Dict::set(std::string key, Value v) {
    auto &all = items.items_;
    const size_t i = locate(key);
    if (i < all.size()) {
        all[i].second = std::move(v);
        return;
    }
    all.emplace_back(std::move(key), std::move(v));
    if (!index_.empty()) index_item(i);
}

bool Dict::erase(std::string_view key) {
    auto &all = items.items_;
    const size_t i = locate(key);
    if (i == all.size()) return false;
    all.erase(all.begin() + std::ptrdiff_t(i));
    // Positions after `i` shifted; the next large lookup rebuilds.
    index_.clear();
    return true;
}

void Dict::clear() {
    items.items_.clear();
    index_.clear();
}

void Dict::reserve(size_t n) { items.items_.reserve(n); }

// -------------------------------------------------------------------------------------------------
// DateTime

int64_t DateTime::wall_us() const {
    const int64_t days = days_from_civil(year, unsigned(month), unsigned(day)) + kEpochToYearOne;
    const int64_t secs = (int64_t(hour) * 60 + minute) * 60 + second;
    return days * kUsPerDay + secs * kUsPerSecond + microsecond;
}

DateTime DateTime::from_wall_us(int64_t us, std::optional<int64_t> offset) {
    const auto [days, rest] = floor_div(us, kUsPerDay);
    DateTime d;
    int year = 0, month = 0, day = 0;
    civil_from_days(days - kEpochToYearOne, year, month, day);
    d.year = year;
    d.month = uint8_t(month);
    d.day = uint8_t(day);
    const int64_t secs = rest / kUsPerSecond;
    d.hour = uint8_t(secs / 3600);
    d.minute = uint8_t(secs / 60 % 60);
    d.second = uint8_t(secs % 60);
    d.microsecond = int(rest % kUsPerSecond);
    d.utcoffset_us = offset;
    return d;
}

// -------------------------------------------------------------------------------------------------
// Value

Value Value::list(std::vector<Value> items) {
    Ref<List> l(new List());
    l->items = std::move(items);
    return Value(std::move(l));
}

Value Value::tuple(std::vector<Value> items) {
    Ref<List> l(new List());
    l->items = std::move(items);
    l->is_tuple = true;
    return Value(std::move(l));
}

Value Value::dict() { return Value(Ref<Dict>(new Dict())); }

bool Value::truthy() const {
    switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    case Kind::Real: return as_real() != 0.0;  // NaN is true
    case Kind::Text: return !as_text().empty();
    case Kind::Bytes: return !as_bytes().data.empty();
    case Kind::TimeSpan: return as_timespan().us != 0;
    case Kind::List: return !as_list().items.empty();
    case Kind::Dict: return as_dict().size() != 0;
    case Kind::Foreign: return as_foreign().truthy();
    case Kind::DateTime:
    case Kind::Element:
    case Kind::Type: return true;
    }
    return true;
}

bool Value::equals(const Value &o) const {
    if (!is_container(*this) || !is_container(o)) return shallow_equals(*this, o);
    // Work list of pairs still to compare. The answer is the conjunction of all pairs, so the order
    // does not matter, and a container pair already seen may be assumed equal: that ends the walk
    // on self-referencing containers (where the interpreter would give up with a recursion error).
    using Pair = std::pair<const void *, const void *>;
    std::vector<std::pair<const Value *, const Value *>> work{{this, &o}};
    std::unordered_set<Pair, PairHash> seen;
    size_t containers = 0;
    constexpr size_t kTrackAfter = 64;  // small values never pay for the set
    while (!work.empty()) {
        const auto [a, b] = work.back();
        work.pop_back();
        if (!shallow_equals(*a, *b)) return false;
        const Kind k = a->kind();
        if (k != Kind::List && k != Kind::Dict) continue;
        const void *pa = k == Kind::List ? static_cast<const void *>(&a->as_list()) : &a->as_dict();
        const void *pb = k == Kind::List ? static_cast<const void *>(&b->as_list()) : &b->as_dict();
        if (pa == pb) continue;  // the interpreter's identity shortcut for items
        if (++containers > kTrackAfter && !seen.insert({pa, pb}).second) continue;
        if (k == Kind::List) {
            const auto &ia = a->as_list().items, &ib = b->as_list().items;
            for (size_t i = 0; i < ia.size(); ++i) work.emplace_back(&ia[i], &ib[i]);
        } else {
            const Dict &db = b->as_dict();
            for (const auto &[key, val] : a->as_dict().items) {
                const Value *other = db.find(key);
                if (!other) return false;
                work.emplace_back(&val, other);
            }
        }
    }
    return true;
}

void Value::append_repr(std::string &out) const {
    if (kind() == Kind::List || kind() == Kind::Dict)
        ReprWriter(out).write(*this);
    else
        put_scalar_repr(out, *this);
}

void Value::append_str(std::string &out) const {
    switch (kind()) {
    case Kind::Text: out += as_text(); break;
    case Kind::DateTime: put_datetime_str(out, as_datetime()); break;
    case Kind::TimeSpan: put_timespan_str(out, as_timespan().us); break;
    case Kind::Foreign: out += as_foreign().str(); break;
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
        const Referent *e = std::get<ElementRef>(v_).referent();
        return e ? e->class_full_name() : "NoneType";
    }
    case Kind::Type: return "type";
    case Kind::Foreign: return as_foreign().type_name();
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
