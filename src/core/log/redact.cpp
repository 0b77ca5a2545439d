// The one redaction of the task log, applied where its lines are written, and the values that the
// running requests hide in every line.
#include <algorithm>

#include "log/log.h"
#include "log/trace.h"
#include "value/value.h"

namespace kiv::log {

namespace {

/// Shorter values are hidden only before `@`; the rest of the time they are ordinary words.
constexpr size_t kShortest = 3;

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/// Appends the code point `cp` in UTF-8 (a lone surrogate as its three bytes, as both sides of a
/// comparison write it alike).
void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

/// The value of `n` hex digits at `in[at]`, or -1 when they are not all there.
int64_t hex_at(std::string_view in, size_t at, size_t n) {
    if (at + n > in.size()) return -1;
    int64_t v = 0;
    for (size_t k = at; k < at + n; ++k) {
        const char c = in[k];
        const int d = c >= '0' && c <= '9'                     ? c - '0'
                      : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                               : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

/// Where an escape of a representation, of JSON or of ascii() at `in[i]` (a run of backslashes,
/// however many levels of escaping doubled it, and what it escapes) ends; 0 when none starts
/// there. `cp` is the character it writes, or the backslash for a run that escapes nothing (a
/// backslash of the text itself, `C:\\vault`).
size_t escape_at(std::string_view in, size_t i, uint32_t &cp) {
    size_t j = i;
    while (j < in.size() && in[j] == '\\') ++j;
    if (j == i) return 0;
    cp = '\\';
    if (j == in.size()) return j;
    switch (in[j]) {
    case '\'':
    case '"': cp = uint8_t(in[j]); return j + 1;
    case 'n': cp = '\n'; return j + 1;
    case 't': cp = '\t'; return j + 1;
    case 'r': cp = '\r'; return j + 1;
    case 'b': cp = '\b'; return j + 1;
    case 'f': cp = '\f'; return j + 1;
    case 'x':
        if (int64_t v = hex_at(in, j + 1, 2); v >= 0) {
            cp = uint32_t(v);
            return j + 3;
        }
        return j;
    case 'u':
        if (int64_t v = hex_at(in, j + 1, 4); v >= 0) {
            cp = uint32_t(v);
            size_t end = j + 5;
            // JSON writes a character beyond the basic plane as a pair of surrogates, the low
            // one escaped as often as the high one.
            if (cp >= 0xd800 && cp < 0xdc00) {
                size_t k = end;
                while (k < in.size() && in[k] == '\\') ++k;
                if (k > end && k < in.size() && in[k] == 'u') {
                    if (int64_t low = hex_at(in, k + 1, 4); low >= 0xdc00 && low < 0xe000) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (uint32_t(low) - 0xdc00);
                        end = k + 5;
                    }
                }
            }
            return end;
        }
        return j;
    case 'U':
        if (int64_t v = hex_at(in, j + 1, 8); v >= 0 && v < 0x110000) {
            cp = uint32_t(v);
            return j + 9;
        }
        return j;
    default: return j;
    }
}

/// A text with every escape written as the character it stands for, whatever escaped it and how
/// often: a value and any line that repeats it, raw or escaped at any depth by any mix of a
/// representation, JSON and ascii(), read alike, so one search finds every form. A run of
/// backslashes before a quote is that quote (the escapes of its depth, or backslashes of the text
/// before a closing quote, which cannot be told apart); the value's own trailing backslashes are
/// then left to the caller. With `from`/`to`, where in `in` each byte of the result comes from.
void unescaped(std::string_view in, std::string &out, std::vector<uint32_t> *from, std::vector<uint32_t> *to) {
    out.clear();
    if (from) from->clear(), to->clear();
    for (size_t i = 0; i < in.size();) {
        uint32_t cp = 0;
        size_t end = escape_at(in, i, cp);
        if (end) {
            append_utf8(out, cp);
        } else {
            out += in[i];
            end = i + 1;
        }
        if (from) {
            from->resize(out.size(), uint32_t(i));
            to->resize(out.size(), uint32_t(end));
        }
        i = end;
    }
}

/// The innermost running request's forms (it holds its outer requests' too), on this thread.
thread_local const HiddenForms *g_current = nullptr;

}  // namespace

HiddenForms::HiddenForms(const std::vector<std::string> &values) {
    std::string form;
    auto add_value = [&](std::string_view v) {
        unescaped(v, form, nullptr, nullptr);
        // Backslashes that end the value melt into the quote that closes it in a line: the search
        // finds the rest, and the hiding takes them along (see `apply`).
        size_t trailing = 0;
        while (trailing < form.size() && form[form.size() - 1 - trailing] == '\\') ++trailing;
        if (trailing && form.size() - trailing >= kShortest) form.resize(form.size() - trailing);
        if (form.size() < kShortest) {
            if (!form.empty()) add(form + "@", form.size(), false);  // an address's user part, quoted alone
            return;
        }
        add(form, form.size(), trailing != 0);
    };
    for (const std::string &v : values) {
        add_value(v);
        // A multi-line value's lines may be written apart, one per log line.
        if (v.find('\n') == v.npos) continue;
        for (size_t from = 0; from <= v.size();) {
            size_t to = std::min(v.find('\n', from), v.size());
            std::string_view line = std::string_view(v).substr(from, to - from);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() >= kShortest) add_value(line);
            from = to + 1;
        }
    }
    seal();
}

void HiddenForms::add(std::string text, size_t hidden, bool trailing_backslash) {
    // A value of asterisks only would find the marks of what is hidden already.
    if (text.find_first_not_of('*') >= hidden) return;
    forms_.push_back({std::move(text), hidden, trailing_backslash});
}

void HiddenForms::seal() {
    std::stable_sort(forms_.begin(), forms_.end(),
                     [](const Form &a, const Form &b) { return a.text.size() > b.text.size(); });
    forms_.erase(std::unique(forms_.begin(), forms_.end(),
                             [](const Form &a, const Form &b) {
                                 return a.text == b.text && a.hidden == b.hidden &&
                                        a.trailing_backslash == b.trailing_backslash;
                             }),
                 forms_.end());
}

void HiddenForms::merge(const HiddenForms &other) {
    forms_.insert(forms_.end(), other.forms_.begin(), other.forms_.end());
    seal();
}

bool HiddenForms::found_in(std::string_view text) const {
    // Most lines hold no escape at all: they are their own unescaped form.
    if (text.find('\\') == text.npos) {
        for (const Form &f : forms_)
            if (text.find(f.text) != text.npos) return true;
        return false;
    }
    thread_local std::string plain;
    unescaped(text, plain, nullptr, nullptr);
    for (const Form &f : forms_)
        if (plain.find(f.text) != plain.npos) return true;
    return false;
}

bool HiddenForms::apply(std::string &text) const {
    // Searched in the unescaped line, longest first; each match is hidden in the line as it is
    // written, escapes and all. What a match takes is blanked, so a shorter form inside it is not
    // found again.
    std::string plain;
    std::vector<uint32_t> from, to;
    const bool escapes = text.find('\\') != text.npos;
    if (escapes) unescaped(text, plain, &from, &to);
    else plain = text;
    auto begin_of = [&](size_t k) { return escapes ? size_t(from[k]) : k; };
    auto end_of = [&](size_t k) { return escapes ? size_t(to[k]) : k + 1; };
    std::vector<std::pair<size_t, size_t>> hide;  // ranges of `text`
    for (const Form &f : forms_) {
        for (size_t at = 0; (at = plain.find(f.text, at)) != plain.npos;) {
            // A short value before `@` is a user part only where a word starts.
            if (f.hidden < kShortest && at > 0 && word_char(plain[at - 1])) {
                ++at;
                continue;
            }
            size_t b = begin_of(at), e = end_of(at + f.hidden - 1);
            if (f.trailing_backslash)
                while (e < text.size() && text[e] == '\\') ++e;
            hide.emplace_back(b, e);
            std::fill(plain.begin() + ptrdiff_t(at), plain.begin() + ptrdiff_t(at + f.hidden), '\xff');
            at += f.hidden;
        }
    }
    if (hide.empty()) return false;
    std::sort(hide.begin(), hide.end());
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (auto [b, e] : hide) {
        if (e <= copied) continue;
        out.append(text, copied, b > copied ? b - copied : 0);
        if (b >= copied) out += "***";
        copied = e;
    }
    out.append(text, copied);
    text = std::move(out);
    return true;
}

HidingScope::HidingScope(HiddenForms forms) : forms_(std::move(forms)) {
    if (forms_.empty()) return;  // the outer request's forms stay the ones in force
    if (g_current) forms_.merge(*g_current);
    prev_ = g_current;
    g_current = &forms_;
    active_ = true;
}

HidingScope::~HidingScope() {
    if (active_) g_current = prev_;
}

bool may_redact(std::string_view text) { return may_hide(text) || (g_current && g_current->found_in(text)); }

bool append_task_text(std::string &out, std::string_view text) {
    // The request's values first, longest first, then the text rule: a rule's match must not cut a
    // longer value, leaving the rest of it written.
    const HiddenForms *forms = g_current;
    if (!forms || !forms->found_in(text)) return append_redacted_text(out, text);
    std::string line(text);
    const bool hid = forms->apply(line);
    return append_redacted_text(out, line) || hid;
}

size_t task_line_head(std::string_view data) {
    // `YYYY-mm-dd HH:MM:SS,mmm: `
    static constexpr std::string_view kShape = "0000-00-00 00:00:00,000: ";
    if (data.size() < kShape.size()) return 0;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = data[i] >= '0' && data[i] <= '9';
        if (kShape[i] == '0' ? !digit : data[i] != kShape[i]) return 0;
    }
    size_t name_end = data.find(": ", kShape.size());
    if (name_end == data.npos) return kShape.size();
    std::string_view rest = data.substr(name_end + 2);
    for (Level level : {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Critical}) {
        std::string_view name = level_name(level);
        if (rest.size() >= name.size() + 2 && rest.substr(0, name.size()) == name &&
            rest.substr(name.size(), 2) == ": ")
            return name_end + 2 + name.size() + 2;
    }
    return kShape.size();
}

}  // namespace kiv::log
