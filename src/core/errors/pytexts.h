// The interpreter's own error texts, where the core stands in for Python code and must fail with
// the words the interpreter would use. One builder per kind of failure, so each text is spelled once;
// the caller picks the exception type (RemoteError for the server, ElementError for elements).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::pytext {

/// `'T' object has no attribute 'N'` (AttributeError).
std::string no_attribute(std::string_view type, std::string_view name);
/// `'T' object is not iterable` (TypeError).
std::string not_iterable(std::string_view type);
/// `'T' object is not subscriptable` (TypeError).
std::string not_subscriptable(std::string_view type);
/// `'T' object cannot be interpreted as an integer` (TypeError).
std::string not_an_integer(std::string_view type);
/// `argument after ** must be a mapping, not T` (TypeError), after `fn` when one is given.
std::string not_a_mapping(std::string_view type, std::string_view fn = {});
/// `'<' not supported between instances of 'A' and 'B'` (TypeError).
std::string not_comparable(std::string_view op, std::string_view a, std::string_view b);
/// `unsupported operand type(s) for -: 'A' and 'B'` (TypeError).
std::string bad_operands(std::string_view op, std::string_view a, std::string_view b);
/// `can only concatenate str (not "T") to str` (TypeError).
std::string str_concat(std::string_view type);
/// `'in <string>' requires string as left operand, not T` (TypeError).
std::string in_string(std::string_view type);
/// `attribute name must be string` (TypeError of getattr and setattr).
std::string attribute_name_not_text();
/// `can only join an iterable` (TypeError of str.join).
std::string join_not_iterable();
/// `'K'`: the text of a KeyError for a text key.
std::string missing_key(std::string_view key);
/// `invalid literal for int() with base 10: R`, with the repr of the text (ValueError).
std::string bad_int_literal(std::string_view repr);
/// `can't OP offset-naive and offset-aware datetimes` (TypeError).
std::string naive_and_aware(std::string_view op);

// --- calls: the texts follow `name()` and a blank, as in `KivRunner.f() missing 1 ...` --------

/// `'a'`, `'a' and 'b'`, `'a', 'b', and 'c'`: how the interpreter lists missing arguments.
std::string quoted_list(const std::vector<std::string_view> &names);
/// `missing 2 required positional arguments: 'a' and 'b'`.
std::string missing_positional(const std::vector<std::string_view> &names);
/// `takes 2 positional arguments but 3 were given`, `takes from 1 to 3 ...`: `required` and `total`
/// count the parameters and `given` the values, all without the object itself, which the
/// interpreter counts too.
std::string takes_positional(size_t required, size_t total, size_t given);
/// `got an unexpected keyword argument 'k'`.
std::string unexpected_keyword(std::string_view key);
/// `got multiple values for argument 'k'`.
std::string multiple_values(std::string_view key);

}  // namespace kiv::pytext
