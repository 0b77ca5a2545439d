// Reading XML-RPC documents with expat. Hostile input is the normal case here: the document type
// declaration and entity declarations are refused outright, and size and nesting are capped, so a
// request can neither expand nor recurse its way into the server's memory or stack.
#include <expat.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "errors/interrupt.h"
#include "rpc/xmlrpc.h"

namespace kiv::rpc {

namespace {

enum class Tag : uint8_t {
    MethodCall,
    MethodName,
    MethodResponse,
    Params,
    Param,
    Fault,
    Value,
    Array,
    Data,
    Struct,
    Member,
    Name,
    String,
    Int,
    Boolean,
    Double,
    DateTime,
    Base64,
    Nil,
};

struct TagName {
    std::string_view name;
    Tag tag;
};
constexpr TagName kTags[] = {
    {"methodCall", Tag::MethodCall},
    {"methodName", Tag::MethodName},
    {"methodResponse", Tag::MethodResponse},
    {"params", Tag::Params},
    {"param", Tag::Param},
    {"fault", Tag::Fault},
    {"value", Tag::Value},
    {"array", Tag::Array},
    {"data", Tag::Data},
    {"struct", Tag::Struct},
    {"member", Tag::Member},
    {"name", Tag::Name},
    {"string", Tag::String},
    {"int", Tag::Int},
    {"i4", Tag::Int},
    {"i8", Tag::Int},
    {"i1", Tag::Int},
    {"i2", Tag::Int},
    {"biginteger", Tag::Int},
    {"boolean", Tag::Boolean},
    {"double", Tag::Double},
    {"float", Tag::Double},
    {"bigdecimal", Tag::Double},
    {"dateTime.iso8601", Tag::DateTime},
    {"base64", Tag::Base64},
    {"nil", Tag::Nil},
};

bool is_scalar(Tag t) { return t >= Tag::String; }

// Which element may hold which: anything else is refused, so the builder never meets a shape it
// does not expect.
bool allowed_child(Tag parent, Tag child) {
    switch (parent) {
    case Tag::MethodCall: return child == Tag::MethodName || child == Tag::Params;
    case Tag::MethodResponse: return child == Tag::Params || child == Tag::Fault;
    case Tag::Params: return child == Tag::Param;
    case Tag::Param:
    case Tag::Fault:
    case Tag::Data: return child == Tag::Value;
    case Tag::Value: return child == Tag::Array || child == Tag::Struct || is_scalar(child);
    case Tag::Array: return child == Tag::Data;
    case Tag::Struct: return child == Tag::Member;
    case Tag::Member: return child == Tag::Name || child == Tag::Value;
    default: return false;  // scalars, names and the method name hold text only
    }
}

struct Node {
    Tag tag;
    std::string text;
    Value value;  // Value: the parsed value; Array: the list; Struct: the dict
    bool typed = false;  // Value: a typed child supplied the value
    bool has_name = false, has_value = false;  // Member
    std::string name;  // Member
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

/// Without the white space around it, as the interpreter's number conversions take it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

/// Digits with single underscores between them, as the interpreter's number syntax allows; the
/// underscores are dropped into `out`. False for anything else (an empty run included).
bool digit_part(std::string_view s, size_t &at, std::string &out) {
    size_t start = at;
    while (at < s.size()) {
        char c = s[at];
        if (c >= '0' && c <= '9') {
            out += c;
            ++at;
        } else if (c == '_' && at > start && at + 1 < s.size() && s[at + 1] >= '0' && s[at + 1] <= '9') {
            ++at;
        } else {
            break;
        }
    }
    return at > start;
}

/// The decimal forms the interpreter's `int()` accepts: a sign, digits, underscores between them.
int64_t parse_int(std::string_view text) {
    std::string_view s = trim(text);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    std::string digits;
    size_t at = 0;
    if (!digit_part(s, at, digits) || at != s.size()) throw ParseError("bad integer value");
    uint64_t mag = 0;
    for (char c : digits) {
        if (mag > (uint64_t(INT64_MAX) + 1 - uint64_t(c - '0')) / 10) throw ParseError("integer out of range");
        mag = mag * 10 + uint64_t(c - '0');
    }
    if (!neg && mag > uint64_t(INT64_MAX)) throw ParseError("integer out of range");
    return neg ? int64_t(0 - mag) : int64_t(mag);
}

/// The forms the interpreter's `float()` accepts, and only those: decimal digits with an optional
/// point and exponent (underscores between digits), or inf, infinity and nan in any case, each
/// with an optional sign. No hexadecimal forms, which the C library would take.
double parse_double(std::string_view text) {
    std::string_view s = trim(text);
    std::string clean;
    size_t at = 0;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) clean += s[at++];
    std::string_view rest = s.substr(at);
    auto word = [&](std::string_view w) {
        return rest.size() == w.size() &&
               std::equal(rest.begin(), rest.end(), w.begin(), [](char a, char b) { return (a | 0x20) == b; });
    };
    if (word("inf") || word("infinity") || word("nan")) {
        clean += rest;
    } else {
        bool whole = digit_part(s, at, clean), fraction = false;
        if (at < s.size() && s[at] == '.') {
            clean += s[at++];
            fraction = digit_part(s, at, clean);
        }
        if (!whole && !fraction) throw ParseError("bad double value");
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            clean += s[at++];
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) clean += s[at++];
            if (!digit_part(s, at, clean)) throw ParseError("bad double value");
        }
        if (at != s.size()) throw ParseError("bad double value");
    }
    return std::strtod(clean.c_str(), nullptr);
}

int digits(std::string_view s, size_t at, size_t n) {
    if (at + n > s.size()) throw ParseError("bad dateTime.iso8601 value");
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') throw ParseError("bad dateTime.iso8601 value");
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Accepts the compact form the interpreter writes (20240131T10:20:30) and the dashed one.
DateTime parse_datetime(std::string_view text) {
    std::string_view s = trim(text);
    DateTime d;
    size_t p = 0;
    d.year = digits(s, 0, 4);
    p = 4;
    bool dashed = p < s.size() && s[p] == '-';
    if (dashed) ++p;
    d.month = digits(s, p, 2);
    p += 2;
    if (dashed) {
        if (p >= s.size() || s[p] != '-') throw ParseError("bad dateTime.iso8601 value");
        ++p;
    }
    d.day = digits(s, p, 2);
    p += 2;
    if (p >= s.size() || s[p] != 'T') throw ParseError("bad dateTime.iso8601 value");
    ++p;
    d.hour = digits(s, p, 2);
    p += 2;
    bool colons = p < s.size() && s[p] == ':';
    if (colons) ++p;
    d.minute = digits(s, p, 2);
    p += 2;
    if (colons) {
        if (p >= s.size() || s[p] != ':') throw ParseError("bad dateTime.iso8601 value");
        ++p;
    }
    d.second = digits(s, p, 2);
    p += 2;
    if (p != s.size()) throw ParseError("bad dateTime.iso8601 value");
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > kDays[d.month - 1] || d.hour > 23 ||
        d.minute > 59 || d.second > 59)
        throw ParseError("bad dateTime.iso8601 value");
    bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    if (d.month == 2 && d.day == 29 && !leap) throw ParseError("bad dateTime.iso8601 value");
    return d;
}

// Lenient like the interpreter's decoder: characters outside the alphabet are skipped.
std::string parse_base64(std::string_view s) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(s.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        int v = sextet(c);
        if (v < 0) continue;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

class Builder {
public:
    Builder(Tag root, const Limits &limits) : root_(root), limits_(limits) {}

    void start(std::string_view raw) {
        if (int(stack_.size()) >= limits_.max_depth) fail("nesting too deep");
        // Namespace prefixes are ignored, as the interpreter's reader does (ex:nil).
        if (auto colon = raw.rfind(':'); colon != std::string_view::npos) raw = raw.substr(colon + 1);
        const TagName *t = nullptr;
        for (const auto &c : kTags)
            if (c.name == raw) {
                t = &c;
                break;
            }
        if (!t) fail("unknown element <" + std::string(raw) + ">");
        if (stack_.empty()) {
            if (t->tag != root_ || seen_root_) fail("unexpected root element <" + std::string(raw) + ">");
            seen_root_ = true;
        } else {
            Node &parent = stack_.back();
            if (!allowed_child(parent.tag, t->tag)) fail("element <" + std::string(raw) + "> not allowed here");
            if (parent.tag == Tag::Value && parent.typed) fail("value holds more than one value");
            if (parent.tag == Tag::Value) parent.typed = true;  // its own text is ignored from here on
            if ((parent.tag == Tag::Param || parent.tag == Tag::Fault) && parent.has_value) fail("more than one value");
        }
        Node n{t->tag};
        if (t->tag == Tag::Array) n.value = Value::list();
        if (t->tag == Tag::Struct) n.value = Value::dict();
        stack_.push_back(std::move(n));
    }

    void text(const char *s, int len) {
        if (stack_.empty()) return;
        Node &n = stack_.back();
        // Text only counts in elements that hold text; an untyped <value> holds a string.
        if (is_scalar(n.tag) || n.tag == Tag::Name || n.tag == Tag::MethodName || (n.tag == Tag::Value && !n.typed))
            n.text.append(s, size_t(len));
    }

    void end() {
        Node n = std::move(stack_.back());
        stack_.pop_back();
        if (stack_.empty()) {
            finish_root(n);
            return;
        }
        Node &parent = stack_.back();
        switch (n.tag) {
        case Tag::String: parent.value = Value(std::move(n.text)); break;
        case Tag::Int: parent.value = Value(parse_int(n.text)); break;
        case Tag::Boolean: {
            std::string_view t = n.text;
            if (t == "0") parent.value = Value(false);
            else if (t == "1") parent.value = Value(true);
            else fail("bad boolean value");
            break;
        }
        case Tag::Double: parent.value = Value(parse_double(n.text)); break;
        case Tag::DateTime: parent.value = Value(parse_datetime(n.text)); break;
        case Tag::Base64: parent.value = Value(Bytes{parse_base64(n.text)}); break;
        case Tag::Nil:
            if (!trim(n.text).empty()) fail("nil holds text");
            parent.value = Value();
            break;
        case Tag::Array:
        case Tag::Struct: parent.value = std::move(n.value); break;
        case Tag::Data: break;  // the values went straight into the array
        case Tag::Name:
            if (parent.has_name) fail("member has two names");
            parent.name = std::move(n.text);
            parent.has_name = true;
            break;
        case Tag::Member: {
            if (!n.has_name || !n.has_value) fail("member without name or value");
            parent.value.as_dict().set(std::move(n.name), std::move(n.value));
            break;
        }
        case Tag::Value: deliver(parent, n.typed ? std::move(n.value) : Value(std::move(n.text))); break;
        case Tag::MethodName:
            method_ = std::move(n.text);
            has_method_ = true;
            break;
        case Tag::Param:
            if (!n.has_value) fail("param without value");
            break;
        case Tag::Params:
        case Tag::Fault:
            if (n.tag == Tag::Fault) finish_fault(n);
            has_params_or_fault_ = true;
            break;
        default: break;
        }
    }

    Call take_call() {
        if (!has_method_) fail("methodName missing");
        return Call{std::move(method_), std::move(params_)};
    }

    Response take_response() {
        if (fault_) return Response{std::move(fault_), Value()};
        if (params_.size() != 1) fail("response must hold exactly one parameter");
        return Response{std::nullopt, std::move(params_.front())};
    }

    bool finished() const { return seen_root_ && stack_.empty() && done_; }

    [[noreturn]] void fail(const std::string &why) { throw ParseError(why); }

private:
    void deliver(Node &parent, Value v) {
        switch (parent.tag) {
        case Tag::Param:
            params_.push_back(std::move(v));
            parent.has_value = true;
            break;
        case Tag::Data: stack_[stack_.size() - 2].value.as_list().items.push_back(std::move(v)); break;
        case Tag::Member:
            if (parent.has_value) fail("member has two values");
            parent.value = std::move(v);
            parent.has_value = true;
            break;
        case Tag::Fault:
            parent.value = std::move(v);
            parent.has_value = true;
            break;
        default: fail("value not allowed here");
        }
    }

    void finish_fault(Node &n) {
        if (!n.has_value || !n.value.is_dict()) fail("fault without struct");
        const Dict &d = n.value.as_dict();
        const Value *code = d.find("faultCode");
        const Value *msg = d.find("faultString");
        if (!code || !code->is_int() || !msg) fail("fault without faultCode or faultString");
        int64_t c = code->as_int();
        if (c < INT32_MIN || c > INT32_MAX) fail("faultCode out of range");
        fault_ = Fault{int(c), msg->is_text() ? msg->as_text() : msg->str()};
    }

    void finish_root(Node &n) {
        if (root_ == Tag::MethodResponse && !has_params_or_fault_) fail("response holds neither params nor fault");
        done_ = true;
        (void)n;
    }

    Tag root_;
    Limits limits_;
    std::vector<Node> stack_;
    bool seen_root_ = false, done_ = false, has_method_ = false, has_params_or_fault_ = false;
    std::string method_;
    std::vector<Value> params_;
    std::optional<Fault> fault_;
};

struct Context {
    Builder builder;
    XML_Parser parser;
    std::string error;  // set when a handler refused the document
    std::exception_ptr failure;  // any other error of a handler, thrown again once the parser returned
};

void stop(Context *c, std::string why) {
    if (c->error.empty()) c->error = std::move(why);
    XML_StopParser(c->parser, XML_FALSE);
}

template <typename F> void guarded(void *ud, F f) {
    auto *c = static_cast<Context *>(ud);
    if (!c->error.empty()) return;
    try {
        f(c->builder);
    } catch (const ParseError &e) {
        stop(c, e.what());
    } catch (...) {
        // Nothing may leave through the parser's own frames: kept until it has returned.
        c->failure = std::current_exception();
        stop(c, "a value could not be held");
    }
}

void on_start(void *ud, const XML_Char *name, const XML_Char **) {
    guarded(ud, [&](Builder &b) { b.start(name); });
}
void on_end(void *ud, const XML_Char *) {
    guarded(ud, [&](Builder &b) { b.end(); });
}
void on_text(void *ud, const XML_Char *s, int len) {
    guarded(ud, [&](Builder &b) { b.text(s, len); });
}
void on_doctype(void *ud, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    stop(static_cast<Context *>(ud), "document type declarations are not accepted");
}
void on_entity_decl(void *ud, const XML_Char *, int, const XML_Char *, int, const XML_Char *, const XML_Char *,
                    const XML_Char *, const XML_Char *) {
    stop(static_cast<Context *>(ud), "entity declarations are not accepted");
}

/// Expat salts its hash tables against collision floods. Left to itself it asks the system for
/// entropy for every parser, a system call per request; each process draws its secret salt once.
unsigned long hash_salt() {
    static const unsigned long salt = [] {
        unsigned long s = 0;
        while (getrandom(&s, sizeof s, 0) != ssize_t(sizeof s)) {}
        return s ? s : 1;  // zero would mean "not set"
    }();
    return salt;
}

struct ParserDeleter {
    void operator()(XML_ParserStruct *p) const { XML_ParserFree(p); }
};

Builder parse(std::string_view body, Tag root, const Limits &limits) {
    if (body.size() > limits.max_body) throw ParseError("document too large");
    if (body.size() > size_t(INT32_MAX)) throw ParseError("document too large");
    // One parser per thread, reset between documents: making one allocates all its tables anew.
    // After a large document its memory goes with it.
    thread_local std::unique_ptr<XML_ParserStruct, ParserDeleter> kept;
    std::unique_ptr<XML_ParserStruct, ParserDeleter> p = std::move(kept);
    if (!p || !XML_ParserReset(p.get(), nullptr)) p.reset(XML_ParserCreate(nullptr));
    if (!p) throw std::bad_alloc();
    struct Keep {
        std::unique_ptr<XML_ParserStruct, ParserDeleter> &parser, &slot;
        bool small;
        ~Keep() {
            if (small) slot = std::move(parser);
        }
    } keep{p, kept, body.size() <= (size_t(1) << 20)};
    XML_SetHashSalt(p.get(), hash_salt());
    Context ctx{Builder(root, limits), p.get(), {}};
    XML_SetUserData(p.get(), &ctx);
    XML_SetElementHandler(p.get(), on_start, on_end);
    XML_SetCharacterDataHandler(p.get(), on_text);
    XML_SetStartDoctypeDeclHandler(p.get(), on_doctype);
    XML_SetEntityDeclHandler(p.get(), on_entity_decl);
    // Never load anything from outside the document.
    XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    XML_Status st = XML_Parse(p.get(), body.data(), int(body.size()), XML_TRUE);
    if (ctx.failure) {
        try {
            std::rethrow_exception(ctx.failure);
        } catch (const std::exception &e) {
            before_going_on();
            throw ParseError(e.what());  // a value that cannot be held refuses the document
        }
    }
    if (!ctx.error.empty()) throw ParseError(ctx.error);
    if (st != XML_STATUS_OK) {
        throw ParseError(std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(p.get())) + " at line " +
                         std::to_string(XML_GetCurrentLineNumber(p.get())));
    }
    if (!ctx.builder.finished()) throw ParseError("incomplete document");
    return std::move(ctx.builder);
}

}  // namespace

Call parse_call(std::string_view body, const Limits &limits) {
    return parse(body, Tag::MethodCall, limits).take_call();
}

Response parse_response(std::string_view body, const Limits &limits) {
    return parse(body, Tag::MethodResponse, limits).take_response();
}

}  // namespace kiv::rpc
