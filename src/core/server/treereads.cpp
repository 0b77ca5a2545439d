// Reads of the report tree for the report builders; every read is total.
#include "server/treereads.h"

#include "element/symbol.h"
#include "elements/names.h"
#include "value/texts.h"

namespace kiv::server::reads {

// What find gives wins over a computed property of the same name. Properties are searched from the
// element's own class up through its bases, so the most derived one answers.
std::optional<Value> attr(const Element &e, Sym s) {
    if (const Value *v = e.find(s)) return *v;
    for (const ClassSpec *c = &e.class_spec(); c; c = c->base)
        for (const PropertySpec &p : c->properties)
            if (p.name == sym_name(s)) return p.get(e);
    return std::nullopt;
}

Ref<Element> element_at(const Element &e, Sym s) {
    const Value *v = e.find(s);
    return Ref<Element>(v && v->is_element() ? v->as_element() : nullptr);
}

HeldItems items_at(const Element &e, Sym s) {
    const Value *v = e.find(s);
    return v ? held_items(*v) : HeldItems();
}

Value stored(const Element &e, Sym s) {
    std::optional<Value> v = attr(e, s);
    return v ? *v : Value();
}

Value stored_path(const Element &e, std::initializer_list<Sym> path) {
    const Element *at = &e;
    Value v;
    size_t i = 0;
    for (Sym s : path) {
        if (!at) return Value();
        v = stored(*at, s);
        // Only the links before the last must be elements, so a path may end in text or a number.
        // An earlier link that is something else makes the next round return none.
        if (++i < path.size()) at = v.is_element() ? v.as_element() : nullptr;
    }
    return v;
}

std::string text_of(const Value &v) {
    if (v.is_text()) return v.as_text();
    if (v.is_none()) return std::string();
    return safe_str(v);
}

std::string upper_text(const Value &v) { return kiv::upper_text(text_of(v)); }

std::string result_text(const Element &e) {
    Ref<Element> r = element_at(e, sym::result);
    return r ? upper_text(stored(*r, sym::value)) : std::string();
}

namespace {
// Bytes from 0x80 up match no range, so trimming cannot cut into a multi-byte UTF-8 character; the
// parameter must stay unsigned for that.
bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }
}  // namespace

std::string trimmed(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space((unsigned char)s[b])) ++b;
    while (e > b && is_space((unsigned char)s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string file_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Only the last extension goes: run.tar.gz gives run.tar. The name .profile stays whole because
// its last dot lies before the first other character, and a name made of dots alone is returned
// unchanged.
std::string stem(std::string_view path) {
    std::string name = file_name(path);
    size_t first = name.find_first_not_of('.');
    size_t dot = name.rfind('.');
    if (first == std::string::npos || dot == std::string::npos || dot < first) return name;
    return name.substr(0, dot);
}

}  // namespace kiv::server::reads
