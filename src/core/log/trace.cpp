#include "log/trace.h"

#include <cctype>
#include <vector>

namespace kiv::log {

bool is_secret_key(std::string_view key) {
    static constexpr std::string_view kWords[] = {"password", "passwd", "token", "secret", "credential", "key"};
    // Asked for every key of every traced call's arguments: no allocation. A part longer than the
    // longest word with its plural 's' cannot match, so only its length is kept.
    char part[12];
    size_t len = 0;
    auto part_matches = [&] {
        if (len > sizeof part) return false;
        std::string_view p(part, len);
        for (auto w : kWords)
            if (p == w || (p.size() == w.size() + 1 && p.starts_with(w) && p.back() == 's')) return true;
        return false;
    };
    // Word parts are runs of letters, split at anything else and where lower case turns upper.
    for (size_t i = 0; i < key.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        bool alpha = std::isalpha(c);
        if (!alpha || (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(key[i - 1])))) {
            if (part_matches()) return true;
            len = 0;
        }
        if (!alpha) continue;
        if (len < sizeof part) part[len] = char(std::tolower(c));
        ++len;
    }
    return part_matches();
}

std::string redacted_repr(const Value &v) {
    // Walked with a stack of pieces, so nesting depth costs heap only.
    struct Piece {
        const Value *v = nullptr;  // a value to write, or null for the literal `text`
        std::string text;
        bool secret = false;
    };
    std::string out;
    std::vector<Piece> work;
    work.push_back({&v, {}, false});
    std::vector<Piece> seq;
    while (!work.empty()) {
        Piece it = std::move(work.back());
        work.pop_back();
        if (!it.v) {
            out += it.text;
            continue;
        }
        if (it.secret) {
            out += "***";
            continue;
        }
        const Value &x = *it.v;
        seq.clear();
        if (x.is_dict()) {
            const Dict &d = x.as_dict();
            seq.push_back({nullptr, "{"});
            for (size_t i = 0; i < d.items.size(); ++i) {
                seq.push_back({nullptr, (i ? ", " : "") + repr_text(d.items[i].first) + ": "});
                seq.push_back({&d.items[i].second, {}, is_secret_key(d.items[i].first)});
            }
            seq.push_back({nullptr, "}"});
        } else if (x.is_list()) {
            const List &l = x.as_list();
            seq.push_back({nullptr, l.is_tuple ? "(" : "["});
            for (size_t i = 0; i < l.items.size(); ++i) {
                if (i) seq.push_back({nullptr, ", "});
                seq.push_back({&l.items[i]});
            }
            if (l.is_tuple && l.items.size() == 1) seq.push_back({nullptr, ","});
            seq.push_back({nullptr, l.is_tuple ? ")" : "]"});
        } else {
            x.append_repr(out);
            continue;
        }
        for (auto r = seq.rbegin(); r != seq.rend(); ++r) work.push_back(std::move(*r));
    }
    return out;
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

CallTrace::CallTrace(std::string_view func, const Value &args, const Value &kwargs)
    : logger_(kTraceLogger), func_(func) {
    logger_.debug(banner(kInLog, func_));
    // Built whether or not the line is written, as the Python decorator does.
    std::string line = "Arguments are: " + redacted_repr(args) + ", " + redacted_repr(kwargs);
    logger_.debug(line);
}

CallTrace::~CallTrace() { logger_.debug(banner(kOutLog, func_)); }

void CallTrace::returning(const Value &result) {
    if (!logger_.enabled(Level::Debug)) return;
    std::string text = result.is_dict() || result.is_list() ? redacted_repr(result) : result.str();
    logger_.debug("Returning " + text);
}

void CallTrace::failed(std::string_view error_text) {
    if (logger_.enabled(Level::Debug)) logger_.debug("Exception " + std::string(error_text));
}

}  // namespace kiv::log
