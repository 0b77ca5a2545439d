// Class specs: what a spec derives when it is defined, the registry of classes, and binding a
// call's arguments to declared parameters as the interpreter binds them.
#include "element/classdecl.h"

#include <algorithm>
#include <bitset>

#include "element/element.h"
#include "errors/pytexts.h"

namespace kiv {

namespace {

// The vector is built on the first call, so a spec at namespace scope can register whichever
// source file is initialised first.
std::vector<const ClassSpec *> &registry() {
    static auto *r = new std::vector<const ClassSpec *>();  // never destroyed: specs live as long
    return *r;
}

/// Gives a key its default target (the field named like the key) and its nested checker entries.
void prepare(KeySpec &k) {
    // Attr, Call and Check are left out, so an empty target stays empty for them.
    bool to_field =
        k.apply == Apply::Field || k.apply == Apply::Nested || k.apply == Apply::Append || k.apply == Apply::AppendNew;
    if (to_field && k.target.empty()) k.target = {intern(k.arg.name)};
    // Entries are appended to `sub_defs`, so a key must be prepared only once; a second pass would
    // list each nested entry twice.
    for (KeySpec &s : k.sub) {
        prepare(s);
        k.sub_defs.push_back(s.arg);
    }
}

/// `str`, `str or int`: a parameter's types as a bad call names them.
std::string type_names(const TypeSpec &t) {
    std::string out;
    for (size_t i = 0; i < t.types.size(); ++i) {
        if (i > 0) out += " or ";
        std::string s = type_str(t.types[i]);  // <class 'str'>
        // For `<class 'str'>` the quotes are at 7 and 11, so substr(8, 3) gives `str`. A text
        // without two quotes is used whole.
        size_t a = s.find('\''), b = s.rfind('\'');
        out += a != std::string::npos && b > a ? s.substr(a + 1, b - a - 1) : s;
    }
    return out;
}

// A form other than Any with an empty type list matches nothing.
bool matches(const TypeSpec &t, const Value &v) {
    if (t.form == TypeSpec::Form::Any) return true;
    for (const TypeRef &r : t.types)
        if (is_instance(v, r)) return true;
    return false;
}

constexpr size_t kMaxParams = 64;

[[noreturn]] void bad_call(std::string_view owner, std::string_view fn, const std::string &what) {
    std::string name(owner);
    if (!name.empty()) name += '.';
    name += fn;
    throw ElementError(ElementError::Kind::Type, name + "() " + what);
}

}  // namespace

// Keys are prepared in place before their checker entries are copied to `defs`. Nothing here reads
// through `base`, so inherited parts are found later by walking the chain, not merged in.
ClassSpec::ClassSpec(ClassDecl d) : ClassDecl(std::move(d)) {
    if (keys)
        for (KeySpec &k : *keys) {
            prepare(k);
            defs.push_back(k.arg);
        }
    tag_first =
        tag && std::none_of(fields.begin(), fields.end(), [](const FieldInit &f) { return f.name == sym::tag; });
    all_defaults = defaults;
    if (children) {
        std::vector<Value> names;
        for (Sym s : *children) names.emplace_back(sym_name(s));
        children_value = Value::list(std::move(names));
        all_defaults.emplace_back(sym::children, children_value);
    }
    // The registry and derived specs keep this object's address, so it must stay where it was
    // built; registering last keeps a spec whose setup threw out of the list.
    registry().push_back(this);
}

std::string ClassSpec::full_name() const {
    std::string out(module);
    if (!out.empty()) out += '.';
    out += name;
    return out;
}

// The result points into the spec's own storage and is shared, not a copy for the caller to
// change.
const Value *ClassSpec::find_default(Sym s) const {
    for (const ClassSpec *c = this; c; c = c->base)
        for (const auto &[k, v] : c->all_defaults)
            if (k == s) return &v;
    return nullptr;
}

// Compares addresses, not contents: an equal list stored elsewhere is not recognised.
const ClassSpec *ClassSpec::children_owner(const Value *v) const {
    for (const ClassSpec *c = this; c; c = c->base)
        if (c->children && v == &c->children_value) return c;
    return nullptr;
}

bool ClassSpec::is_a(const ClassSpec &other) const {
    for (const ClassSpec *c = this; c; c = c->base)
        if (c == &other) return true;
    return false;
}

// Tests whether `params` is set, not whether it has entries: an empty list still declares a
// constructor and hides the base's.
const ClassSpec *ClassSpec::constructor() const {
    for (const ClassSpec *c = this; c; c = c->base)
        if (c->params || c->init_kw != InitKw::Refuse) return c;
    return nullptr;
}

// Does not look at the bases; call it on the result of `constructor()`, as `default_constructible`
// does.
const std::vector<ParamSpec> &ClassSpec::parameters() const {
    static const std::vector<ParamSpec> none;
    return params ? *params : none;
}

const ClassSpec *ClassSpec::setter() const {
    for (const ClassSpec *c = this; c; c = c->base)
        if (c->keys) return c;
    return nullptr;
}

bool ClassSpec::default_constructible() const {
    const ClassSpec *c = constructor();
    if (!c) return true;
    for (const ParamSpec &p : c->parameters())
        if (!p.default_value) return false;
    return true;
}

// Searches backwards because the last declaration of a field wins. If the nearest one is not a
// child, the answer is null even when a base makes a child there.
const ClassSpec *ClassSpec::child_spec(Sym s) const {
    for (const ClassSpec *c = this; c; c = c->base)
        for (auto it = c->fields.rbegin(); it != c->fields.rend(); ++it)
            if (it->name == s) return it->from == FieldInit::From::Child ? it->child.spec : nullptr;
    return nullptr;
}

const FieldInit *ClassSpec::field_init(Sym s) const {
    for (const ClassSpec *c = this; c; c = c->base)
        for (auto it = c->fields.rbegin(); it != c->fields.rend(); ++it)
            if (it->name == s) return &*it;
    return nullptr;
}

// Param fields do not rule it out, since fixed arguments give them the same value each time. Child
// specs are checked recursively, bases included.
bool ClassSpec::reproducible() const {
    for (const ClassSpec *c = this; c; c = c->base) {
        if (c->init) return false;
        for (const FieldInit &f : c->fields)
            if (f.from == FieldInit::From::Now || f.from == FieldInit::From::Span ||
                (f.from == FieldInit::From::Child && !f.child.spec->reproducible()))
                return false;
    }
    return true;
}

// This is the live list, and the order of specs from different source files follows their
// initialisation.
const std::vector<const ClassSpec *> &class_specs() { return registry(); }

// `args` is copied for each call, so `make` may move from its Args without emptying the maker.
// `make` must be set.
Element *Maker::operator()(Dict kw) const {
    Args a(args, std::move(kw));
    return make(a);
}

// On success `args.pos` is empty and `args.kw` keeps just the keywords that name no parameter. The
// checks before the values are moved out leave `args` untouched when they throw.
std::vector<Value> bind_params(std::string_view owner, std::string_view fn, const std::vector<ParamSpec> &params,
                               Args &args, bool takes_kwargs) {
    size_t n = params.size(), given = args.pos.size();
    bool no_kw = args.kw.size() == 0;
    if (n == 0 && given == 0 && (no_kw || takes_kwargs)) return {};
    // The interpreter takes the keywords, in their order, before it counts the positional values: an
    // unexpected or repeated keyword is the error of a call that also gives too many values.
    for (const auto &[key, v] : args.kw.items) {
        std::string_view k = key.view();
        // With parameters (a, b) and one positional value, keyword `a` has i = 0 < 1 and is a
        // repeat, while `b` has i = 1 and is accepted.
        size_t i = 0;
        while (i < n && params[i].name != k) ++i;
        if (i == n && !takes_kwargs) bad_call(owner, fn, pytext::unexpected_keyword(k));
        if (i < n && i < given) bad_call(owner, fn, pytext::multiple_values(k));
    }
    if (given > n) {
        // Counts the mandatory parameters: for (a, b=1) called with three values the error gets
        // least 1, n 2, given 3.
        size_t least = 0;
        for (const ParamSpec &p : params) least += !p.default_value;
        bad_call(owner, fn, pytext::takes_positional(least, n, given));
    }
    // `given` is at most n here, so the resize only adds slots and drops no value.
    std::vector<Value> values = std::move(args.pos);
    args.pos.clear();
    values.resize(n);
    // Which parameters were given: the positional ones, then those named by keyword.
    if (n > kMaxParams) bad_call(owner, fn, "declares more than " + std::to_string(kMaxParams) + " parameters");
    // The limit check must come first, because indexing a bitset past its size is undefined.
    std::bitset<kMaxParams> have;
    for (size_t i = 0; i < given; ++i) have.set(i);
    if (!no_kw)
        for (size_t i = 0; i < n; ++i) {
            const std::string &name = params[i].name;
            if (const Value *v = args.kw.find(name)) {
                // Copied before the erase, which removes the entry that `v` refers to.
                values[i] = *v;
                have[i] = true;
                args.kw.erase(name);
            }
        }
    // Collected in full so that one error names every missing parameter.
    std::vector<std::string_view> missing;
    for (size_t i = 0; i < n; ++i)
        if (!have[i]) {
            if (params[i].default_value) values[i] = *params[i].default_value;
            else missing.push_back(params[i].name);
        }
    if (!missing.empty()) bad_call(owner, fn, pytext::missing_positional(missing));
    // Only given values are checked: a default may lie outside the declared types, but the same
    // value passed explicitly is refused.
    for (size_t i = 0; i < n; ++i)
        if (have[i] && !matches(params[i].types, values[i]))
            bad_call(owner, fn,
                     "argument '" + params[i].name + "' must be " + type_names(params[i].types) + ", not " +
                         values[i].type_name());
    return values;
}

}  // namespace kiv
