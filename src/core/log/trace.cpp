#include "log/trace.h"
#include "errors/interrupt.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "errors/errors.h"
#include "value/recursion.h"

namespace kiv::log {

namespace {

// ASCII classes, as the "C" locale has them, without a call per character.
constexpr bool ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool ascii_alpha(unsigned char c) { return ascii_upper(c) || ascii_lower(c); }

}  // namespace

namespace {

/// Whether a word of letters `key[i]` ... `key[i + len - 1]` (any case) is a secret word, or one
/// with a plural `s`.
bool secret_word(std::string_view key, size_t i, size_t len) {
    static constexpr std::string_view kWords[] = {"password", "passwd",     "pwd", "passphrase", "token",
                                                  "secret",   "credential", "key", "apikey"};
    auto lower = [&](size_t k) { return char(key[i + k] | 0x20); };  // letters only
    const char first = lower(0);
    for (auto w : kWords) {
        if (w[0] != first || (len != w.size() && (len != w.size() + 1 || lower(len - 1) != 's'))) continue;
        size_t k = 1;
        while (k < w.size() && lower(k) == w[k]) ++k;
        if (k == w.size()) return true;
    }
    return false;
}

/// Whether a case part of a run of letters starts at `key[i]`: where lower case turns upper
/// (`apiToken`), or at the last capital of a run of capitals followed by lower case (`APIToken`).
bool part_starts(std::string_view key, size_t i) {
    auto c = [&](size_t k) { return static_cast<unsigned char>(key[k]); };
    if (!ascii_upper(c(i))) return false;
    if (ascii_lower(c(i - 1))) return true;
    return ascii_upper(c(i - 1)) && i + 1 < key.size() && ascii_lower(c(i + 1));
}

}  // namespace

bool is_secret_key(std::string_view key) {
    // Asked for every key of every traced call's arguments: no allocation, and a key of lower-case
    // words looks at each word once. A secret word is one or more whole case parts of a run of
    // letters (`PassWord`, `APIKEY`, `api_key`, `dbPwd`); no word is longer than `kLongest`.
    constexpr size_t kShortest = 3, kLongest = 11;
    for (size_t run = 0; run < key.size();) {
        if (!ascii_alpha(static_cast<unsigned char>(key[run]))) {
            ++run;
            continue;
        }
        size_t end = run + 1;
        bool capitals = false;  // past the first letter: only then can the run have case parts
        for (; end < key.size() && ascii_alpha(static_cast<unsigned char>(key[end])); ++end)
            capitals |= ascii_upper(static_cast<unsigned char>(key[end]));
        if (!capitals) {
            if (end - run >= kShortest && end - run <= kLongest && secret_word(key, run, end - run)) return true;
            run = end;
            continue;
        }
        for (size_t from = run; from < end; ++from) {
            if (from > run && !part_starts(key, from)) continue;
            for (size_t to = from + kShortest; to <= end && to - from <= kLongest; ++to)
                if ((to == end || part_starts(key, to)) && secret_word(key, from, to - from)) return true;
        }
        run = end;
    }
    return false;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_quote(char c) { return c == '\'' || c == '"' || c == '`'; }
bool is_alpha(char c) { return ascii_alpha(static_cast<unsigned char>(c)); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool name_char(char c) { return is_alnum(c) || c == '_'; }
/// Whether `in[i]` starts one of the escapes of a blank that a representation writes (`\n`, `\t`, `\r`).
bool escaped_blank(std::string_view in, size_t i) {
    return in[i] == '\\' && i + 1 < in.size() && (in[i + 1] == 'n' || in[i + 1] == 't' || in[i + 1] == 'r');
}
/// Whether the quote at `in[k]` ends a quoted text rather than sitting inside a word (`it's`):
/// nothing of a word follows it.
bool closing_quote(std::string_view in, size_t k) { return k + 1 == in.size() || !name_char(in[k + 1]); }
/// Where the authority of a URL ends: its path, query or fragment, or whatever cannot be in it. A
/// backslash belongs to it (a domain user, `CORP\\jdoe`) unless it writes a blank (`\\n`).
bool authority_end(std::string_view in, size_t k) {
    const char c = in[k];
    if (is_quote(c)) return closing_quote(in, k);
    if (c == '\\') return escaped_blank(in, k);
    return c == '/' || c == '?' || c == '#' || c == '<' || c == '>' || is_space(c);
}
/// Where a word, and so an option, may start: the text's start, after a blank (or a written
/// escape of one), a quote, an opening mark, or a mark that ends or joins shell commands.
bool token_start(std::string_view in, size_t i) {
    if (i == 0) return true;
    const char c = in[i - 1];
    if (is_space(c) || is_quote(c)) return true;
    switch (c) {
    case '(':
    case '[':
    case '{':
    case ',':
    case '=':
    case ';':
    case ':':
    case '|':
    case '&': return true;
    default: return i >= 2 && escaped_blank(in, i - 2);
    }
}

/// Length of the secret-named option (one or two dashes and its name) at `in[i]`, or 0.
size_t secret_option_at(std::string_view in, size_t i) {
    size_t j = i;
    while (j < in.size() && j - i < 2 && in[j] == '-') ++j;
    size_t name = j;
    while (j < in.size() && (is_alnum(in[j]) || in[j] == '_' || in[j] == '-')) ++j;
    if (j == name || j == i || !is_alpha(in[name])) return 0;
    return is_secret_key(in.substr(name, j - name)) ? j - i : 0;
}

/// Whether an option (one or two dashes and a letter) starts at `in[i]`: never an option's value.
bool option_at(std::string_view in, size_t i) {
    size_t j = i;
    while (j < in.size() && j - i < 2 && in[j] == '-') ++j;
    return j > i && j < in.size() && is_alpha(in[j]);
}

/// Whether the `//` at `in[i]` starts the authority of an address: after a scheme's colon
/// (`http://`), or where a word starts (the scheme-relative `//host`, also as an assigned value).
bool authority_at(std::string_view in, size_t i) { return token_start(in, i); }

/// Past the blanks between an option and its value at `in[j]`: spaces, line breaks, a shell's
/// continuation (a backslash before the line break) and the escapes a representation writes for them.
size_t skip_gap(std::string_view in, size_t j) {
    while (j < in.size()) {
        if (is_space(in[j])) ++j;
        else if (escaped_blank(in, j)) j += 2;
        else if (in[j] == '\\' && j + 1 < in.size() && (in[j + 1] == '\n' || in[j + 1] == '\r')) j += 2;
        else if (in[j] == '\\' && j + 2 < in.size() && in[j + 1] == '\\' &&
                 (in[j + 2] == '\n' || in[j + 2] == '\r' || escaped_blank(in, j + 2)))
            j += 2;  // a continuation as a representation writes it: `\\` and the escaped line break
        else break;
    }
    return j;
}

/// The quote that matches the one at `in[open]`, not escaped; npos when there is none, or when a
/// quote of another kind comes first (the first one then sits inside a word, as in `it's`).
size_t matching_quote(std::string_view in, size_t open) {
    for (size_t k = open + 1; k < in.size(); ++k) {
        if (in[k] == '\\') {
            ++k;
        } else if (in[k] == in[open]) {
            return k;
        } else if (is_quote(in[k])) {
            return in.npos;
        }
    }
    return in.npos;
}

/// Where the value that starts at `in[value]` ends. The whole value is hidden: up to the next blank
/// outside quotes, or to the end of a quoted string, quotes inside it included. `enclosing` is the
/// quote just before the option or assignment (0: none), which opened the text that holds it. A
/// quote that ends a word (`X'` before a comma) ends the value, as the end of such a text; one that
/// a word follows is inside the value (`'--password ab'X` is one shell word).
size_t value_end(std::string_view in, size_t value, char enclosing) {
    size_t k = value;
    // The quote that closes the text the option sits in: no value. One of that kind that a word
    // follows opens the value's own quoted string (`'--token 'x y''`).
    if (enclosing && in[k] == enclosing && closing_quote(in, k)) return k;
    if (in[k] == '\\' && k + 1 < in.size() && is_quote(in[k + 1])) {
        // A quoted value inside a representation's text: `\'a b\'`.
        const std::string_view close{in.data() + k, 2};
        size_t end = in.find(close, k + 2);
        if (end != in.npos) return end + 2;
    }
    while (k < in.size()) {
        const char c = in[k];
        if (is_space(c)) break;
        if (c == '\\') {
            k += 2;  // an escaped character belongs to the value
            continue;
        }
        if (is_quote(c)) {
            if (size_t close = matching_quote(in, k); close != in.npos && (k == value || !closing_quote(in, k))) {
                k = close + 1;
                continue;
            }
            if (k > value && closing_quote(in, k)) break;
        }
        ++k;
    }
    return std::min(k, in.size());
}

/// The containers open on the path of the walk, to tell one that holds itself. Paths are short:
/// a list is searched; only the part past its first entries, on a deep path, is also hashed.
class OpenPath {
public:
    /// False when `node` is open already.
    bool enter(const void *node) {
        size_t near = std::min(path_.size(), kNear);
        if (std::find(path_.begin(), path_.begin() + ptrdiff_t(near), node) != path_.begin() + ptrdiff_t(near))
            return false;
        if (path_.size() >= kNear && !deep_.insert(node).second) return false;
        path_.push_back(node);
        return true;
    }
    void leave() {
        if (path_.size() > kNear) deep_.erase(path_.back());
        path_.pop_back();
    }

private:
    static constexpr size_t kNear = 32;
    std::vector<const void *> path_;
    std::unordered_set<const void *> deep_;
};

/// Hides what the tail of `out` from `at` holds (a form the source wrote): the running requests'
/// values first, then the text rule, as every task-log line.
void redact_tail(std::string &out, size_t at) {
    if (!may_redact(std::string_view(out).substr(at))) return;
    std::string tail = out.substr(at);
    out.resize(at);
    append_task_text(out, tail);
}

/// The representation form of a text, its secrets hidden; `write_as_is` writes the unchanged one.
/// The running requests' values are hidden before the text rule runs: a rule's match inside a
/// longer hidden value would cut it and leave the rest written, out of the line's later search.
template <class F> void append_text_repr(std::string &out, std::string_view t, F &&write_as_is) {
    if (may_redact(t)) {
        std::string hidden;
        if (append_task_text(hidden, t)) {
            out += repr_text(hidden);
            return;
        }
    }
    write_as_is();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

/// The key written before the sign (`:` or `=`) at `in[sign]`, blanks between them allowed: a
/// quoted one (`'password'`, `"token"`, also with escaped quotes inside a representation) or a bare
/// name (`api_key`, `X-Api-Key`).
struct KeyBefore {
    std::string_view name;
    size_t begin = 0;  ///< where the key starts, its quote included
    bool quoted = false;
};

bool key_before(std::string_view in, size_t sign, KeyBefore &key) {
    constexpr size_t kLongest = 64;  // no key worth a look is longer; keeps the look-back short
    size_t end = sign;
    while (end > 0 && is_blank(in[end - 1])) --end;
    if (end == 0) return false;
    const bool quoted = is_quote(in[end - 1]);
    size_t name_end = quoted ? end - 1 : end;
    if (quoted && name_end > 0 && in[name_end - 1] == '\\') --name_end;  // `\'password\'` in a representation
    // A bare key's last dotted part is the key (`db.password`); a quoted one is whole.
    size_t b = name_end;
    while (b > 0 && name_end - b < kLongest &&
           (name_char(in[b - 1]) || in[b - 1] == '-' || (quoted && in[b - 1] == '.')))
        --b;
    if (b == name_end || (quoted && (b == 0 || in[b - 1] != in[end - 1]))) return false;
    key.name = in.substr(b, name_end - b);
    key.begin = quoted ? b - 1 : b;
    key.quoted = quoted;
    return true;
}

/// Whether a bare name ends with `word` as a whole word part, in any case (`Proxy-Authorization`).
bool ends_with_word(std::string_view name, std::string_view word) {
    if (name.size() < word.size()) return false;
    const size_t at = name.size() - word.size();
    for (size_t k = 0; k < word.size(); ++k)
        if ((name[at + k] | 0x20) != word[k]) return false;
    return at == 0 || !is_alpha(name[at - 1]);
}

/// An error class's name (`KeyError: x`, `TokenError: x`) is no key, whatever its words.
bool error_class_name(std::string_view name) {
    return name.ends_with("Error") || name.ends_with("Exception") || name.ends_with("Warning");
}

/// Whether the bare key before a sign names a secret: a secret-named key that is no error class.
bool secret_bare_key(const KeyBefore &key) { return is_secret_key(key.name) && !error_class_name(key.name); }

/// Whether the `:` at `in[i]` may follow a key whose value the text rule hides: a secret-named key,
/// quoted (dict representation, JSON) or bare and followed by a blank, an `Authorization` header,
/// or a record's `name`.
bool colon_may_hide(std::string_view in, size_t i) {
    // Every secret word, and `name`, ends with a letter: a time (`07:26`) or a count is no key.
    if (i == 0 || !(is_alpha(in[i - 1]) || is_quote(in[i - 1]) || is_blank(in[i - 1]))) return false;
    KeyBefore key;
    if (!key_before(in, i, key)) return false;
    if (key.quoted) return key.name == "name" || is_secret_key(key.name);
    return ends_with_word(key.name, "authorization") ||
           (i + 1 < in.size() && is_blank(in[i + 1]) && secret_bare_key(key));
}

/// How many backslashes stand right before `in[k]`.
size_t backslashes_before(std::string_view in, size_t k) {
    size_t n = 0;
    while (n < k && in[k - 1 - n] == '\\') ++n;
    return n;
}

/// Whether what follows a quote at `in[k - 1]` ends an item: the text's end, a blank, or a mark
/// that closes or separates items.
bool item_ends_at(std::string_view in, size_t k) {
    if (k >= in.size()) return true;
    const char c = in[k];
    return is_space(c) || c == ',' || c == '}' || c == ']' || c == ')' || c == ':';
}

/// Where a quoted string ends whose quote is at `in[quote]`, written at the depth of the `depth`
/// backslashes that stand before that quote (a JSON text in a representation, a representation in
/// another): past the same quote with as many backslashes before it. A quote with more is escaped
/// inside the string, unless the extra backslashes pair up (backslashes of the text itself) and
/// the item ends after it. npos when the string does not close.
size_t quoted_end(std::string_view in, size_t quote, size_t depth) {
    const char q = in[quote];
    for (size_t k = quote + 1; k < in.size(); ++k) {
        if (in[k] != q) continue;
        const size_t run = backslashes_before(in, k);
        if (run == depth || (run > depth && (run - depth) % 2 == 0 && item_ends_at(in, k + 1))) return k + 1;
    }
    return in.npos;
}

/// Where a value that opens with a bracket at `in[open]` ends: past its matching bracket, brackets
/// inside quoted strings not counted (a string ends at its quote of the depth it opened with: a
/// value quoted otherwise than its key, as a representation of a representation writes it); the
/// text's end when it does not close.
size_t bracket_end(std::string_view in, size_t open) {
    std::string nesting;  // the closing brackets awaited, innermost last
    for (size_t k = open; k < in.size(); ++k) {
        const char c = in[k];
        if (c == '\'' || c == '"') {
            const size_t end = quoted_end(in, k, backslashes_before(in, k));
            if (end == in.npos) return in.size();
            k = end - 1;
        } else if (c == '{' || c == '[' || c == '(') {
            nesting += c == '{' ? '}' : c == '[' ? ']' : ')';
        } else if (c == '}' || c == ']' || c == ')') {
            if (nesting.empty() || nesting.back() != c) return k;  // a bracket of another value: stop before it
            nesting.pop_back();
            if (nesting.empty()) return k + 1;
        }
    }
    return in.size();
}

/// Where a value written in a dictionary's representation or in JSON ends: a quoted string at its
/// closing quote of its own depth, a bracketed value at its matching bracket, anything else at the
/// mark or blank that ends it. `depth` is the number of backslashes before the key's quotes.
size_t item_value_end(std::string_view in, size_t value, size_t depth) {
    if (in[value] == 'b' && value + 1 < in.size() && is_quote(in[value + 1])) ++value;  // bytes: b'x'
    if (in[value] == '{' || in[value] == '[' || in[value] == '(') return bracket_end(in, value);
    size_t quote = value;
    while (quote < in.size() && in[quote] == '\\') ++quote;
    if (quote < in.size() && (in[quote] == '\'' || in[quote] == '"')) {
        const size_t end = quoted_end(in, quote, quote - value);
        return end == in.npos ? value_end(in, value, 0) : end;
    }
    size_t k = value;
    while (k < in.size() && !is_space(in[k]) && in[k] != ',' && in[k] != '}' && in[k] != ']' && in[k] != ')') ++k;
    return k;
}

/// The text inside a quoted string as a representation writes it at any depth (`'x'`, `\\'x\\'`);
/// empty when it is not one.
std::string_view quoted_text(std::string_view q) {
    size_t open = 0;
    while (open < q.size() && q[open] == '\\') ++open;
    const size_t token = open + 1;  // the quote and the backslashes before it, at each end
    if (q.size() < 2 * token || !is_quote(q[open]) || q.back() != q[open] ||
        q.substr(q.size() - token, open) != q.substr(0, open))
        return {};
    return q.substr(token, q.size() - 2 * token);
}

/// Past the blanks (not line breaks) at `in[j]`.
size_t skip_blanks(std::string_view in, size_t j) {
    while (j < in.size() && is_blank(in[j])) ++j;
    return j;
}

/// Whether the record around `from` names a secret in a `name` item that follows, before the
/// record ends (`{'value': 'x', 'name': 'password'}`).
bool secret_name_ahead(std::string_view in, size_t from) {
    const size_t end = std::min(in.find('}', from), in.size());
    for (size_t k = in.find("name", from); k < end && k + 5 < end; k = in.find("name", k + 1)) {
        // `'name'`, or `\'name\'` in a representation of a representation.
        size_t after = k + 4;
        while (after < end && in[after] == '\\') ++after;
        if (after >= end || !is_quote(in[k - 1]) || in[after] != in[k - 1]) continue;
        size_t v = skip_blanks(in, after + 1);
        if (v >= end || in[v] != ':') continue;
        v = skip_blanks(in, v + 1);
        const size_t close = v < end ? item_value_end(in, v, 0) : end;
        if (close <= end && is_secret_key(quoted_text(in.substr(v, close - v)))) return true;
    }
    return false;
}

}  // namespace

bool may_hide(std::string_view t) {
    // A few byte searches: every text of every traced request, and every task-log line, passes here.
    if (t.find('=') != t.npos || t.find("//") != t.npos) return true;
    for (size_t i = t.find('-'); i != t.npos; i = t.find('-', i + 1))
        if (token_start(t, i)) return true;
    // A colon costs a short look at the key before it.
    for (size_t i = t.find(':'); i != t.npos; i = t.find(':', i + 1))
        if (colon_may_hide(t, i)) return true;
    return false;
}

size_t host_user_part(std::string_view host) {
    if (host.find("//") != host.npos) return 0;  // an address with a scheme: the text rule's
    const size_t at = host.rfind('@'), colon = host.find(':');
    return at != host.npos && colon < at ? at : 0;
}

void host_secrets(std::string_view host, std::vector<std::string> &out) {
    const size_t at = host_user_part(host);
    if (!at) return;
    const size_t colon = host.find(':');  // before `at`, as `host_user_part` found it
    out.emplace_back(host.substr(0, at));
    out.emplace_back(host.substr(colon + 1, at - colon - 1));
}

bool is_host_key(std::string_view key) { return key == "dns" || key == "dnsname"; }

bool is_secret_option(std::string_view text) {
    return !text.empty() && text[0] == '-' && secret_option_at(text, 0) == text.size();
}

bool append_redacted_text(std::string &out, std::string_view in, std::vector<std::string_view> *found) {
    if (!may_hide(in)) {
        out.append(in);
        return false;
    }
    bool hid = false;
    size_t copied = 0, i = 0;
    auto hide = [&](size_t from, size_t to) {
        out.append(in.substr(copied, from - copied));
        out += "***";
        copied = to;
        hid = true;
        if (!found) return;
        std::string_view value = in.substr(from, to - from);
        found->push_back(value);
        // A quoted value is repeated without its quotes once a shell or a program has split it.
        if (value.size() >= 2 && is_quote(value[0]) && value.back() == value[0])
            found->push_back(value.substr(1, value.size() - 2));
    };
    // The quote just before `at`, which opened the text an option or assignment sits in.
    auto quote_before = [&](size_t at) { return at > 0 && is_quote(in[at - 1]) ? in[at - 1] : char(0); };
    size_t record_end = 0;  // the end of a record whose name is secret-named: its value is hidden
    while (i < in.size()) {
        const char c = in[i];
        if (c == '/' && i + 1 < in.size() && in[i + 1] == '/' && authority_at(in, i)) {
            // The user part of an address is whatever precedes the last `@` of its authority; it
            // is hidden when it holds a password. A user name alone is no secret.
            size_t host = i + 2, at = in.npos;
            for (size_t end = host; end < in.size() && !authority_end(in, end); ++end)
                if (in[end] == '@') at = end;
            if (size_t colon = in.find(':', host); at != in.npos && colon < at) {
                hide(host, at);
                // An error may quote the password alone, as the part past the user's colon.
                if (found) found->push_back(in.substr(colon + 1, at - colon - 1));
            }
            i = at != in.npos ? at : host;
            continue;
        }
        if (c == '-' && token_start(in, i)) {
            if (size_t n = secret_option_at(in, i)) {
                size_t j = i + n, value = in.npos;
                if (j < in.size() && in[j] == '=') {
                    value = j + 1;
                } else if (size_t v = skip_gap(in, j); v > j && v < in.size() && !option_at(in, v)) {
                    value = v;  // a flag before another option has no value: the option is never it
                }
                if (value < in.size()) {
                    size_t end = value_end(in, value, quote_before(i));
                    if (end > value) {
                        hide(value, end);
                        i = end;
                        continue;
                    }
                }
                i = j;
                continue;
            }
        }
        if (c == '=' && i + 1 < in.size() && !is_space(in[i + 1])) {
            // An assignment (`PASSWORD=x`, `db.token='x y'`, `?apikey=x`) to a secret-named name.
            size_t name = i;
            while (name > copied && name_char(in[name - 1])) --name;
            if (name < i && is_secret_key(in.substr(name, i - name))) {
                size_t end = value_end(in, i + 1, quote_before(name));
                if (end > i + 1) hide(i + 1, end);
                i = std::max(end, i + 1);
                continue;
            }
        }
        if (c == '=' || c == ':') {
            // A secret-named key's value written with blanks around the sign (`key = x`, `key: x`),
            // in a dictionary's representation or JSON (`'password': 'x'`, `"token":"x"`), a
            // record's value under a secret name (`{'name': 'password', 'value': 'x'}`), and an
            // `Authorization:` header's credentials (`Bearer x`, `Basic x`).
            const bool spaced = i + 1 < in.size() && is_blank(in[i + 1]);
            const bool sign =
                c == ':' ||
                (spaced && (i == 0 || (in[i - 1] != '=' && in[i - 1] != '!' && in[i - 1] != '<' && in[i - 1] != '>')) &&
                 (i + 1 == in.size() || in[i + 1] != '='));
            KeyBefore key;
            const size_t v = skip_blanks(in, i + 1);
            if (sign && v < in.size() && !is_space(in[v]) && key_before(in, i, key) && key.begin >= copied) {
                size_t end = v;
                if (key.quoted && c == ':') {
                    const size_t depth = backslashes_before(in, key.begin);
                    if (key.name == "name") {
                        const size_t name_end = item_value_end(in, v, depth);
                        if (is_secret_key(quoted_text(in.substr(v, name_end - v))))
                            record_end = std::min(in.find('}', name_end), in.size());
                    } else if (is_secret_key(key.name) ||
                               (key.name == "value" && (i < record_end || secret_name_ahead(in, i)))) {
                        end = item_value_end(in, v, depth);
                    }
                } else if (!key.quoted && c == ':' && ends_with_word(key.name, "authorization")) {
                    // The scheme is no secret; what follows it is.
                    size_t scheme = v;
                    while (scheme < in.size() && is_alpha(in[scheme])) ++scheme;
                    size_t credentials = skip_blanks(in, scheme);
                    const bool schemed = scheme > v && credentials > scheme && credentials < in.size() &&
                                         !is_space(in[credentials]) && !is_quote(in[credentials]);
                    const size_t from = schemed ? credentials : v;
                    end = value_end(in, from, quote_before(key.begin));
                    if (end > from) hide(from, end);
                    i = std::max(end, i + 1);
                    continue;
                } else if (!key.quoted && spaced && !option_at(in, v) && secret_bare_key(key)) {
                    end = value_end(in, v, quote_before(key.begin));
                }
                if (end > v) {
                    hide(v, end);
                    i = end;
                    continue;
                }
            }
        }
        ++i;
    }
    out.append(in.substr(copied));
    return hid;
}

std::string redacted_text(std::string_view in) {
    std::string out;
    append_redacted_text(out, in);
    return out;
}

std::string redacted_text(std::string_view in, const std::vector<std::string> &secrets) {
    std::string text(in);
    HiddenForms(secrets).apply(text);
    return redacted_text(text);
}

// --- the core's values as a trace source --------------------------------------------------------

namespace {
const Value &value_at(const void *node) { return *static_cast<const Value *>(node); }
}  // namespace

TraceSource::Kind ValueSource::kind(const void *node) {
    const Value &v = value_at(node);
    if (v.is_text()) return Kind::Text;
    if (v.is_dict()) return Kind::Dict;
    if (v.is_list()) return v.as_list().is_tuple ? Kind::Tuple : Kind::List;
    if (v.kind() != kiv::Kind::Foreign) return Kind::Other;
    // A foreign container is read once, and walked like a native one.
    if (auto found = foreign_.find(node); found != foreign_.end()) return found->second.kind;
    Foreign &f = v.as_foreign();
    Kept kept;
    bool tuple = false;
    if (f.mapping_items(kept.pairs)) kept.kind = Kind::Dict;
    else if (f.sequence_items(kept.items, tuple)) kept.kind = tuple ? Kind::Tuple : Kind::List;
    return foreign_.emplace(node, std::move(kept)).first->second.kind;
}

void ValueSource::entries(const void *node, std::vector<Entry> &out) {
    // Foreign containers nested as deep as a request may nest (its conversion caps it so): deeper,
    // the value has no end. The core's own containers are walked at any depth, without recursion.
    constexpr size_t kMaxForeignDepth = 1000;
    const auto at = depth_.find(node);
    size_t depth = at == depth_.end() ? 0 : at->second;
    if (value_at(node).kind() == kiv::Kind::Foreign && ++depth > kMaxForeignDepth)
        throw RecursionLimit("maximum recursion depth exceeded while getting the repr of an object");
    const size_t from = out.size();
    entries_of(node, out);
    if (depth == 0) return;
    for (size_t i = from; i < out.size(); ++i) {
        if (out[i].key) depth_[out[i].key] = depth;
        depth_[out[i].value] = depth;
    }
}

void ValueSource::entries_of(const void *node, std::vector<Entry> &out) {
    const Value &v = value_at(node);
    if (v.is_dict()) {
        for (auto &[k, item] : v.as_dict().items) out.push_back({nullptr, std::string_view(k), &item});
    } else if (v.is_list()) {
        for (auto &item : v.as_list().items) out.push_back({nullptr, {}, &item});
    } else if (auto found = foreign_.find(node); found != foreign_.end()) {
        for (auto &[k, item] : found->second.pairs) out.push_back({&k, {}, &item});
        for (auto &item : found->second.items) out.push_back({nullptr, {}, &item});
    }
}

bool ValueSource::text(const void *node, std::string_view &out) {
    out = value_at(node).as_text();
    return true;
}

bool ValueSource::bytes(const void *node, std::string_view &out) {
    const Value &v = value_at(node);
    if (v.kind() != kiv::Kind::Bytes) return false;
    out = v.as_bytes().data;
    return true;
}

bool ValueSource::foreign(const void *node) { return value_at(node).kind() == kiv::Kind::Foreign; }

void ValueSource::append_repr(std::string &out, const void *node) { value_at(node).append_repr(out); }
void ValueSource::append_str(std::string &out, const void *node) { out += value_at(node).str(); }

// --- the walk -----------------------------------------------------------------------------------

namespace {

/// The text of `node`, when it is one.
bool text_of(TraceSource &src, const void *node, std::string_view &t) {
    return node && src.kind(node) == TraceSource::Kind::Text && src.text(node, t);
}

/// Whether the values of a dictionary's `entries` are hidden: each under a secret-named key, and the
/// value of a name/value record whose name is secret-named (`{'name': 'password', 'value': x}`, as a
/// user field travels), which holds its secret under a plain key.
/// `hidden` is the caller's, so that a walk over every traced request allocates it once.
void hidden_values(TraceSource &src, const std::vector<TraceSource::Entry> &entries, std::vector<bool> &hidden) {
    hidden.assign(entries.size(), false);
    size_t value = entries.size();
    bool secret_name = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const TraceSource::Entry &e = entries[i];
        std::string_view key = e.key_text, name;
        if (e.key && !text_of(src, e.key, key)) continue;
        hidden[i] = is_secret_key(key);
        if (key == "value") value = i;
        else if (key == "name") secret_name = text_of(src, e.value, name) && is_secret_key(name);
    }
    if (secret_name && value < entries.size()) hidden[value] = true;
}

}  // namespace

void append_redacted_repr(std::string &out, TraceSource &src, const void *root) {
    using Kind = TraceSource::Kind;
    enum class Op : uint8_t { Node, Secret, Literal, KeyText, Host, Leave };
    struct Piece {
        Op op;
        const void *node = nullptr;
        std::string_view text;
    };
    auto text_of = [&](const void *node, std::string_view &t) { return kiv::log::text_of(src, node, t); };
    std::vector<Piece> work{{Op::Node, root}};
    std::vector<TraceSource::Entry> entries;
    std::vector<bool> hidden;  // of the dictionary being written
    std::vector<Piece> seq;
    OpenPath open;
    while (!work.empty()) {
        Piece p = work.back();
        work.pop_back();
        switch (p.op) {
        case Op::Literal: out.append(p.text); continue;
        case Op::Secret: out += "***"; continue;
        case Op::KeyText: append_text_repr(out, p.text, [&] { out += repr_text(p.text); }); continue;
        case Op::Host: {
            // An upload host's user part, as an address's: `***@host`.
            std::string_view t;
            if (text_of(p.node, t)) {
                const std::string hidden = "***" + std::string(t.substr(host_user_part(t)));
                append_text_repr(out, hidden, [&] { out += repr_text(hidden); });
                continue;
            }
            break;
        }
        case Op::Leave: open.leave(); continue;
        case Op::Node: break;
        }
        const Kind kind = src.kind(p.node);
        std::string_view t;
        if (kind == Kind::Text && src.text(p.node, t)) {
            append_text_repr(out, t, [&] { src.append_repr(out, p.node); });
            continue;
        }
        if (kind == Kind::Other || kind == Kind::Text) {
            size_t at = out.size();
            src.append_repr(out, p.node);
            redact_tail(out, at);
            continue;
        }
        const bool dict = kind == Kind::Dict, tuple = kind == Kind::Tuple;
        if (!open.enter(p.node)) {
            out += dict ? "{...}" : tuple ? "(...)" : "[...]";
            continue;
        }
        entries.clear();
        src.entries(p.node, entries);
        seq.clear();
        seq.push_back({Op::Literal, nullptr, dict ? "{" : tuple ? "(" : "["});
        bool value_of_option = false;
        if (dict) hidden_values(src, entries, hidden);
        for (size_t i = 0; i < entries.size(); ++i) {
            const TraceSource::Entry &e = entries[i];
            if (i) seq.push_back({Op::Literal, nullptr, ", "});
            if (dict) {
                const bool secret = hidden[i];
                seq.push_back(e.key ? Piece{Op::Node, e.key} : Piece{Op::KeyText, nullptr, e.key_text});
                seq.push_back({Op::Literal, nullptr, ": "});
                std::string_view key = e.key_text, host;
                const bool user_part = !secret && (!e.key || text_of(e.key, key)) && is_host_key(key) &&
                                       text_of(e.value, host) && host_user_part(host);
                seq.push_back({secret ? Op::Secret : user_part ? Op::Host : Op::Node, e.value});
            } else {
                // An argument list: the item after a secret-named option is its value, unless it
                // is an option itself.
                std::string_view item;
                const bool text = text_of(e.value, item);
                const bool value = value_of_option && !(text && option_at(item, 0));
                seq.push_back({value ? Op::Secret : Op::Node, e.value});
                value_of_option = !value && text && is_secret_option(item);
            }
        }
        if (tuple && entries.size() == 1) seq.push_back({Op::Literal, nullptr, ","});
        seq.push_back({Op::Literal, nullptr, dict ? "}" : tuple ? ")" : "]"});
        seq.push_back({Op::Leave, p.node});
        for (auto r = seq.rbegin(); r != seq.rend(); ++r) work.push_back(*r);
    }
}

void append_redacted_str(std::string &out, TraceSource &src, const void *node) {
    using Kind = TraceSource::Kind;
    const Kind kind = src.kind(node);
    std::string_view t;
    if (kind == Kind::Text && src.text(node, t)) {
        append_task_text(out, t);
    } else if (kind == Kind::Dict || kind == Kind::List || kind == Kind::Tuple) {
        append_redacted_repr(out, src, node);
    } else {
        size_t at = out.size();
        src.append_str(out, node);
        redact_tail(out, at);
    }
}

namespace {

/// Whether the walk would hide anything in `v` (by the walk's own rules); most requests hold
/// nothing to hide and are written by their plain representation.
bool holds_hidden(const Value &v) {
    std::vector<const Value *> todo{&v};
    while (!todo.empty()) {
        const Value &x = *todo.back();
        todo.pop_back();
        switch (x.kind()) {
        case kiv::Kind::None:
        case kiv::Kind::Bool:
        case kiv::Kind::Int:
        case kiv::Kind::Real:
        case kiv::Kind::DateTime:
        case kiv::Kind::TimeSpan: break;
        case kiv::Kind::Text:
            if (may_hide(x.as_text())) return true;
            break;
        case kiv::Kind::Bytes:
            if (may_hide(x.as_bytes().data)) return true;
            break;
        case kiv::Kind::Dict:
            for (auto &[k, item] : x.as_dict().items) {
                if (is_secret_key(k) || may_hide(k)) return true;
                if (k == "name" && item.is_text() && is_secret_key(item.as_text()) && x.as_dict().contains("value"))
                    return true;  // a name/value record with a secret-named name
                if (is_host_key(k) && item.is_text() && host_user_part(item.as_text())) return true;
                todo.push_back(&item);
            }
            break;
        case kiv::Kind::List:
            for (auto &item : x.as_list().items) {
                if (item.is_text() && is_secret_option(item.as_text())) return true;
                todo.push_back(&item);
            }
            break;
        default: return true;  // forms written by their own code: the walk looks at them
        }
    }
    return false;
}

}  // namespace

void append_redacted_repr(std::string &out, const Value &v) {
    if (!holds_hidden(v)) {
        v.append_repr(out);
        return;
    }
    ValueSource src;
    append_redacted_repr(out, src, &v);
}

std::string redacted_repr(const Value &v) {
    std::string out;
    append_redacted_repr(out, v);
    return out;
}

std::string redacted_str(const Value &v) {
    if (v.is_dict() || v.is_list()) return redacted_repr(v);
    ValueSource src;
    std::string out;
    append_redacted_str(out, src, &v);
    return out;
}

void secret_values(TraceSource &src, const void *root, std::vector<std::string> &out) {
    using Kind = TraceSource::Kind;
    // (node, whether it is hidden as a whole, how many foreign containers hold it): iterative, as
    // requests may nest deeply; a container met again (inside itself) is not walked again, and
    // foreign ones, whose items may be new at every read, only so deep.
    struct Todo {
        const void *node;
        bool hidden;
        size_t foreign_depth;
    };
    std::vector<Todo> todo{{root, false, 0}};
    std::vector<TraceSource::Entry> entries;
    std::vector<bool> under;
    std::unordered_set<const void *> seen;
    std::vector<std::string_view> found;
    std::string scratch;
    // What the text rule hides inside a text the walk writes.
    auto found_in = [&](std::string_view t) {
        if (!may_hide(t)) return;
        found.clear();
        scratch.clear();
        append_redacted_text(scratch, t, &found);
        for (std::string_view f : found) out.emplace_back(f);
    };
    while (!todo.empty()) {
        auto [node, hidden, depth] = todo.back();
        todo.pop_back();
        const Kind kind = src.kind(node);
        if (kind == Kind::Text || kind == Kind::Other) {
            std::string_view t;
            const bool text = kind == Kind::Text && src.text(node, t);
            if (!hidden) {
                if (text) found_in(t);
                continue;
            }
            if (text) {
                out.emplace_back(t);
            } else {
                // Either form may be quoted: an error writes a value by its text or its representation.
                std::string str, repr;
                for (auto [form, repr_form] : {std::pair{&str, false}, std::pair{&repr, true}}) {
                    try {
                        repr_form ? src.append_repr(*form, node) : src.append_str(*form, node);
                    } catch (...) {
                        before_going_on();
                        form->clear();
                    }
                }
                if (repr != str) out.push_back(std::move(repr));
                out.push_back(std::move(str));
                // Bytes are also repeated as the text they hold.
                if (std::string_view b; src.bytes(node, b)) out.emplace_back(b);
            }
            continue;
        }
        if (!seen.insert(node).second) continue;
        if (src.foreign(node) && ++depth > kMaxForeignDepth)
            throw RemoteError("RecursionError",
                              "value nested deeper than " + std::to_string(kMaxForeignDepth) + " levels");
        entries.clear();
        src.entries(node, entries);
        if (kind == Kind::Dict) {
            hidden_values(src, entries, under);
            for (size_t i = 0; i < entries.size(); ++i) {
                std::string_view key = entries[i].key_text, host;
                if (!entries[i].key || text_of(src, entries[i].key, key)) {
                    found_in(key);
                    if (is_host_key(key) && text_of(src, entries[i].value, host)) host_secrets(host, out);
                }
                todo.push_back({entries[i].value, hidden || under[i], depth});
            }
        } else {
            bool value_of_option = false;
            for (const TraceSource::Entry &e : entries) {
                std::string_view item;
                const bool text = text_of(src, e.value, item);
                const bool value = value_of_option && !(text && option_at(item, 0));
                todo.push_back({e.value, hidden || value, depth});
                value_of_option = !value && text && is_secret_option(item);
            }
        }
    }
}

bool secret_values(const Value &request, std::vector<std::string> &out) {
    if (!holds_hidden(request)) return false;  // most requests: nothing to walk for
    ValueSource src;
    secret_values(src, &request, out);
    return true;
}

std::string banner(const char *pattern, std::string_view name) {
    // Every remote call writes two of these: one allocation each, no copies of the pattern.
    std::string_view p(pattern);
    size_t at = p.find("%s");
    std::string out;
    out.reserve(p.size() - 2 + name.size());
    out.append(p.substr(0, at)).append(name).append(p.substr(at + 2));
    return out;
}

namespace {

/// What a call with `args` and `kwargs` hides in every line it leaves.
HiddenForms hidden_forms_of(const Value &args, const Value &kwargs) {
    std::vector<std::string> values;
    secret_values(args, values);
    secret_values(kwargs, values);
    return HiddenForms(values);
}

}  // namespace

CallTrace::CallTrace(std::string_view func, const Value &args, const Value &kwargs)
    : hiding_(hidden_forms_of(args, kwargs)), logger_(kTraceLogger), func_(func) {
    logger_.debug(banner(kInLog, func_));
    // Built whether or not the line is written, as the Python decorator does.
    std::string line = "Arguments are: " + redacted_repr(args) + ", " + redacted_repr(kwargs);
    logger_.debug(line);
}

CallTrace::~CallTrace() { logger_.debug(banner(kOutLog, func_)); }

void CallTrace::returning(const Value &result) {
    if (logger_.enabled(Level::Debug)) logger_.debug("Returning " + redacted_str(result));
}

void CallTrace::failed(std::string_view error_text) {
    if (logger_.enabled(Level::Debug)) logger_.debug("Exception " + std::string(error_text));
}

}  // namespace kiv::log
