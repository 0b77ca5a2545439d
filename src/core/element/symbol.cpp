// The symbol table, seeded from the one list of field names in symbol.h.
#include "element/symbol.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <unordered_map>

#include "base/assert.h"

namespace kiv {

namespace {

#define KIV_SYM_TEXT(id, text) text,
constexpr const char *kSeed[] = {KIV_SYMBOLS(KIV_SYM_TEXT)};
#undef KIV_SYM_TEXT

// A symbol is the position of its name in `names`, and entries are never removed, so a number once
// given out keeps its meaning.
struct Table {
    std::deque<std::string> names;  // deque: references stay valid as it grows
    std::unordered_map<std::string_view, Sym> index;
    Table() {
        // Seeds go in first and in list order, which gives `tag` 0 and `attrs` 1, as the enum in
        // symbol.h has them.
        for (const char *n : kSeed) add(n);
    }
    // Adds without looking: the caller makes sure that `n` is absent, or the name would get a
    // second number.
    Sym add(std::string_view n) {
        names.emplace_back(n);
        Sym s = Sym(names.size() - 1);
        // The key views the stored string, since the characters behind `n` may not outlive the
        // call.
        index.emplace(names.back(), s);
        return s;
    }
};

Table &table() {
    static Table *t = new Table();  // never destroyed: symbols outlive every element
    return *t;
}

}  // namespace

Sym intern(std::string_view name) {
    Table &t = table();
    auto it = t.index.find(name);
    return it != t.index.end() ? it->second : t.add(name);
}

std::optional<Sym> find_sym(std::string_view name) {
    Table &t = table();
    auto it = t.index.find(name);
    if (it == t.index.end()) return std::nullopt;
    return it->second;
}

const std::string &sym_name(Sym s) {
    const Table &t = table();
    KIV_ASSERT(s < t.names.size(), "symbols come from the table");
    return t.names[s];
}

namespace detail {

bool check_shared_sym(Sym s, const char *cxx_name, std::string_view text) {
    const std::string &held = sym_name(s);
    if (held == text) return true;
    // `text` is a view and need not end in a null, so its length goes along.
    std::fprintf(stderr, "kivreport: the field name sym::%s is declared with two texts, \"%s\" and \"%.*s\"\n",
                 cxx_name, held.c_str(), int(text.size()), text.data());
    std::abort();
}

}  // namespace detail

}  // namespace kiv
