/*
 * Checks keyword arguments held in a native Dict against a table of ArgSpec entries, and answers
 * the type questions those checks ask. Both entry points wrap their input in a NativeAdapter and
 * hand it to the shared args::validate template, which fixes the order of the checks and calls
 * back for lookups, tests and throws. Type tests go through is_instance, which compares type_of
 * for native values and asks a foreign value itself. Failures leave as ArgumentError carrying
 * Values, so specs, types and name lists are converted to Values first.
 */
#include "args/argschecker.h"

#include <algorithm>
#include <forward_list>
#include <span>

#include "args/validate.h"
#include "errors/errors.h"

namespace kiv {

namespace {

Value texts_value(const std::vector<std::string> &items) {
    std::vector<Value> out;
    out.reserve(items.size());
    for (auto &s : items) out.emplace_back(s);
    return Value::list(std::move(out));
}

/// The items of a foreign mapping (none when they cannot be read).
std::vector<std::pair<Value, Value>> foreign_items(const Value &v) {
    std::vector<std::pair<Value, Value>> items;
    if (v.kind() == Kind::Foreign) v.as_foreign().mapping_items(items);
    return items;
}

// Keeps a span of the definitions and a reference to the keywords, so both must outlive the
// adapter. A value travels as a pointer: into `kwargs` for a native one, into `held` for a foreign
// one.
struct NativeAdapter {
    std::span<const ArgSpec> defs;
    const Dict &kwargs;
    bool restrict;
    std::vector<std::string_view> accepted;  ///< kept only when unknown keys are refused
    /// Copies of the foreign values looked up: their checks run the interpreter's code, which may
    /// change the mapping they came from (a list: the checks hold pointers into it; empty, it
    /// allocates nothing).
    std::forward_list<Value> held = {};

    using E = const ArgSpec *;

    template <class F> void for_each_entry(F f) {
        for (auto &d : defs) f(&d);
    }
    E read_entry(E e) { return e; }
    void accept(E e) {
        if (restrict) accepted.push_back(e->name);
    }
    bool is_mandatory(E e) { return e->mandatory; }
    // A key given as none still yields a pointer and so counts as given: args::validate raises no
    // missing error for a mandatory key set to none, and skips its type check.
    std::optional<const Value *> lookup(E e) {
        const Value *v = kwargs.find(e->name);
        if (v && v->kind() == Kind::Foreign) v = &held.emplace_front(*v);
        return v ? std::optional<const Value *>(v) : std::nullopt;
    }
    bool is_none(const Value *v) { return v->is_none(); }
    bool is_dict(const Value *v) { return is_mapping(*v); }
    bool is_text(const Value *v) {
        return v->is_text() || (v->kind() == Kind::Foreign && v->as_foreign().is_instance_of(TypeTag::Text));
    }
    bool is_wildcard(E e) { return e->types.form == TypeSpec::Form::Any; }
    // One matching type is enough: with Int and Text in the spec, 5 and "a" pass and 2.5 fails. An
    // empty type list matches nothing.
    bool type_matches(E e, const Value *v) {
        return std::any_of(e->types.types.begin(), e->types.types.end(),
                           [&](const TypeRef &t) { return is_instance(*v, t); });
    }
    bool has_valid_keys(E e) { return e->valid_keys.has_value(); }
    bool has_mand_keys(E e) { return e->mand_keys.has_value(); }
    template <class F> bool for_each_dict_key(const Value *v, F f) {
        if (!v->is_dict()) {
            // The items are read into a local list first, so `f` walks a snapshot rather than the
            // live mapping.
            for (const auto &kv : foreign_items(*v))
                if (!f(kv.first)) return false;
            return true;
        }
        for (auto &kv : v->as_dict().items)
            if (!f(kv.first)) return false;
        return true;
    }
    template <class F> bool for_each_mand_key(E e, F f) {
        for (auto &k : *e->mand_keys)
            if (!f(k)) return false;
        return true;
    }
    bool in_valid_keys(E e, const std::string &key) {
        return std::find(e->valid_keys->begin(), e->valid_keys->end(), key) != e->valid_keys->end();
    }
    // A foreign value can pass is_text without being of the native text kind; its str() form is
    // then compared instead.
    bool in_valid_keys(E e, const Value *v) { return in_valid_keys(e, v->is_text() ? v->as_text().str() : v->str()); }
    /// A key of a foreign mapping: only a text can be among the allowed keys.
    bool in_valid_keys(E e, const Value &key) { return key.is_text() && in_valid_keys(e, key.as_text().str()); }
    bool dict_has(const Value *v, const std::string &key) {
        if (v->is_dict()) return v->as_dict().contains(key);
        // Each call reads the whole foreign mapping again, once per mandatory key. Keys that are
        // not texts are passed over, so an integer key 1 does not satisfy a mandatory "1".
        for (const auto &kv : foreign_items(*v))
            if (kv.first.is_text() && kv.first.as_text() == key) return true;
        return false;
    }
    template <class F> void for_each_kwarg_key(F f) {
        for (auto &kv : kwargs.items)
            if (!f(kv.first)) return;
    }
    bool is_accepted(const std::string &key) {
        return std::find(accepted.begin(), accepted.end(), key) != accepted.end();
    }

    [[noreturn]] void raise_missing(E e) { throw ArgumentError(ArgErrorKind::MissingArg, {Value(e->name)}); }
    [[noreturn]] void raise_type_mismatch(E e, const Value *v) {
        throw ArgumentError(ArgErrorKind::TypeMismatch, {e->types.as_value(), Value(type_of(*v)), Value(e->name)});
    }
    [[noreturn]] void raise_dict_invalid_key(E e, const std::string &key) { raise_dict_invalid_key(e, Value(key)); }
    [[noreturn]] void raise_dict_invalid_key(E e, const Value &key) {
        throw ArgumentError(ArgErrorKind::DictInvalidKey, {key, Value(e->name), texts_value(*e->valid_keys)});
    }
    [[noreturn]] void raise_dict_missing_key(E e, const std::string &key) {
        throw ArgumentError(ArgErrorKind::DictMissingMandatoryKey,
                            {Value(key), Value(e->name), texts_value(*e->mand_keys)});
    }
    [[noreturn]] void raise_str_invalid(E e, const Value *v) {
        throw ArgumentError(ArgErrorKind::StrInvalidOption, {*v, Value(e->name), texts_value(*e->valid_keys)});
    }
    [[noreturn]] void raise_invalid_argument(const std::string &key) {
        // The list shown holds the whole table, optional keys that were not given included,
        // because accept runs for each entry before the keywords are walked.
        std::vector<std::string> names(accepted.begin(), accepted.end());
        throw ArgumentError(ArgErrorKind::InvalidArgument, {Value(key), texts_value(names)});
    }
};

std::vector<TypeRef> refs(std::initializer_list<TypeTag> ts) {
    std::vector<TypeRef> out;
    for (auto t : ts) out.push_back(TypeRef{t, {}});
    return out;
}

}  // namespace

TypeSpec TypeSpec::list(std::initializer_list<TypeTag> ts) { return {Form::List, refs(ts)}; }
TypeSpec TypeSpec::tuple(std::initializer_list<TypeTag> ts) { return {Form::Tuple, refs(ts)}; }

// The form decides the shape: any type gives "*", a single type stands bare, and several come as a
// list or tuple in table order.
Value TypeSpec::as_value() const {
    switch (form) {
    case Form::Any: return Value("*");
    case Form::Single: KIV_ASSERT(types.size() == 1, "a single-type spec holds one type"); return Value(types[0]);
    case Form::List:
    case Form::Tuple: {
        std::vector<Value> items;
        for (auto &t : types) items.emplace_back(t);
        return form == Form::List ? Value::list(std::move(items)) : Value::tuple(std::move(items));
    }
    }
    return {};
}

TypeRef type_of(const Value &v) {
    switch (v.kind()) {
    case Kind::None: return {TypeTag::NoneType, {}};
    case Kind::Bool: return {TypeTag::Bool, {}};
    case Kind::Int: return {TypeTag::Int, {}};
    case Kind::Real: return {TypeTag::Real, {}};
    case Kind::Text: return {TypeTag::Text, {}};
    case Kind::DateTime: return {TypeTag::DateTime, {}};
    case Kind::TimeSpan: return {TypeTag::TimeSpan, {}};
    case Kind::Bytes: return {TypeTag::Bytes, {}};
    // Lists and tuples share one kind, so only the is_tuple flag tells them apart for a spec that
    // names one of them.
    case Kind::List: return {v.as_list().is_tuple ? TypeTag::Tuple : TypeTag::List, {}};
    case Kind::Dict: return {TypeTag::Dict, {}};
    case Kind::Element: return {TypeTag::Element, {}};
    case Kind::Type: return {TypeTag::Object, {}};
    case Kind::Foreign: return v.as_foreign().type();
    case Kind::Packed: return {TypeTag::Object, {}};
    }
    return {};
}

bool is_instance(const Value &v, const TypeRef &t) {
    switch (t.tag) {
    case TypeTag::Object: return true;
    // A reference built from a tag alone leaves `foreign` empty, and then no value matches it.
    case TypeTag::Foreign: return t.foreign && t.foreign->is_instance(v);
    default:
        // A value the core holds as foreign may still be of a native type (an integer past 64 bits,
        // a mapping with keys that are not texts): its own type answers.
        if (v.kind() == Kind::Foreign) return v.as_foreign().is_instance_of(t.tag);
        // Integers are asked through is_int because type_of(true) is Bool, so the plain tag
        // comparison below would refuse a boolean where an integer is expected. The reverse does
        // not hold: 1 is no match for Bool.
        if (t.tag == TypeTag::Int) return v.is_int();
        return type_of(v).tag == t.tag;
    }
}

bool is_mapping(const Value &v) {
    return v.is_dict() || (v.kind() == Kind::Foreign && v.as_foreign().is_instance_of(TypeTag::Dict));
}

// Unknown keys are looked for only after the whole table has passed, so a wrong type under a known
// key is reported before an unexpected key.
void validate(const ArgDefs &defs, const Dict &kwargs, bool restrict) {
    NativeAdapter a{defs, kwargs, restrict, {}};
    if (restrict) a.accepted.reserve(defs.size());
    args::validate(a, restrict);
}

}  // namespace kiv

namespace kiv {

void validate_value(const ArgSpec &def, const Value &value) {
    // This must come before the none check: a parameter of any type accepts none as well.
    if (def.types.form == TypeSpec::Form::Any) return;
    // args::validate lets none through for any entry, so a typed parameter has to refuse it here.
    if (value.is_none())
        throw ArgumentError(ArgErrorKind::TypeMismatch, {def.types.as_value(), Value(type_of(value)), Value(def.name)});
    Dict one;
    one.set(def.name, value);
    // The adapter refers to `def` and `one` without copying them, and both outlive the call. With
    // restrict off, `accepted` stays empty and the walk over unknown keys is skipped.
    NativeAdapter a{std::span<const ArgSpec>(&def, 1), one, false, {}};
    args::validate(a, false);
}

}  // namespace kiv
