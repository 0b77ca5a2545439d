// Keyword-argument checks for the core's own operations, against static definition tables.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "value/value.h"

namespace kiv {

/// The type part of a definition entry.
struct TypeSpec {
    enum class Form : uint8_t { Any, Single, List, Tuple };
    Form form = Form::Any;
    std::vector<TypeRef> types;

    static TypeSpec any() { return {}; }
    static TypeSpec of(TypeTag t) { return {Form::Single, {TypeRef{t, {}}}}; }
    static TypeSpec list(std::initializer_list<TypeTag> ts);
    static TypeSpec tuple(std::initializer_list<TypeTag> ts);
    /// The specification as a value, as an error shows it (`<class 'str'>`, `[<class 'int'>]`).
    Value as_value() const;
};

/// One entry of a definition table: name, mandatory flag, types, allowed keys or values, mandatory keys.
struct ArgSpec {
    std::string name;
    bool mandatory = false;
    TypeSpec types;
    std::optional<std::vector<std::string>> valid_keys;
    std::optional<std::vector<std::string>> mand_keys;
};
using ArgDefs = std::vector<ArgSpec>;

/// A definition entry being built (see `arg`); it becomes an ArgSpec where one is expected.
struct Arg {
    ArgSpec spec;

    /// The key must be given.
    Arg &&mandatory() && {
        spec.mandatory = true;
        return std::move(*this);
    }
    /// Allowed texts (for a text value) or allowed keys (for a dictionary).
    Arg &&allowed(std::vector<std::string> v) && {
        spec.valid_keys = std::move(v);
        return std::move(*this);
    }
    /// Keys that a dictionary value must hold.
    Arg &&required(std::vector<std::string> v) && {
        spec.mand_keys = std::move(v);
        return std::move(*this);
    }
    operator ArgSpec() && { return std::move(spec); }
    operator ArgSpec() const & { return spec; }
};

/// The one builder of definition entries, for remote methods and class declarations alike: an
/// optional key of any type, of one type or of several; `.mandatory()`, `.allowed()` and
/// `.required()` add the rest (`arg("tcid", TypeTag::Text).mandatory()`).
inline Arg arg(std::string name) { return {ArgSpec{std::move(name), false, TypeSpec::any(), {}, {}}}; }
inline Arg arg(std::string name, TypeTag type) { return {ArgSpec{std::move(name), false, TypeSpec::of(type), {}, {}}}; }
inline Arg arg(std::string name, std::initializer_list<TypeTag> types) {
    return {ArgSpec{std::move(name), false, TypeSpec::list(types), {}, {}}};
}

/// Whether `v` is an instance of `t` in the interpreter's sense (a boolean is an integer).
bool is_instance(const Value &v, const TypeRef &t);
/// The type of a value, as a type reference.
TypeRef type_of(const Value &v);
/// Whether `v` is a dictionary in the interpreter's sense: a native one, or a foreign mapping that
/// is an instance of the dictionary type (keys that are not all texts).
bool is_mapping(const Value &v);

/// Checks `kwargs` against `defs`; throws ArgumentError for the first failure.
void validate(const ArgDefs &defs, const Dict &kwargs, bool restrict = false);
/// Checks a value given for a parameter as `validate` checks the same entry's key, with the same
/// errors. A parameter cannot be left out, so none is not a value of a typed one: it gets the
/// type error.
void validate_value(const ArgSpec &def, const Value &value);

}  // namespace kiv
