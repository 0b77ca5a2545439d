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

/// Whether `v` is an instance of `t` in the interpreter's sense (a boolean is an integer).
bool is_instance(const Value &v, const TypeRef &t);
/// The type of a value, as a type reference.
TypeRef type_of(const Value &v);
/// Whether `v` is a dictionary in the interpreter's sense: a native one, or a foreign mapping that
/// is an instance of the dictionary type (keys that are not all texts).
bool is_mapping(const Value &v);

/// Checks `kwargs` against `defs`; throws ArgumentError for the first failure.
void validate(const ArgDefs &defs, const Dict &kwargs, bool restrict = false);

}  // namespace kiv
