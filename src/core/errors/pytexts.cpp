// The interpreter's error texts, each spelled once.
#include "errors/pytexts.h"

namespace kiv::pytext {

namespace {

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

std::string no_attribute(std::string_view type, std::string_view name) {
    return q(type) + " object has no attribute " + q(name);
}

std::string not_iterable(std::string_view type) { return q(type) + " object is not iterable"; }

std::string not_subscriptable(std::string_view type) { return q(type) + " object is not subscriptable"; }

std::string not_an_integer(std::string_view type) { return q(type) + " object cannot be interpreted as an integer"; }

std::string not_a_mapping(std::string_view type, std::string_view fn) {
    // Starting from the caller's name lets the blank depend on it: "f" gives "f argument after **
    // ...", an empty name gives no leading blank.
    std::string out(fn);
    if (!out.empty()) out += ' ';
    return out + "argument after ** must be a mapping, not " + std::string(type);
}

std::string not_comparable(std::string_view op, std::string_view a, std::string_view b) {
    return q(op) + " not supported between instances of " + q(a) + " and " + q(b);
}

std::string bad_operands(std::string_view op, std::string_view a, std::string_view b) {
    return "unsupported operand type(s) for " + std::string(op) + ": " + q(a) + " and " + q(b);
}

std::string str_concat(std::string_view type) {
    // The type stands in double quotes in this text, so q() does not serve here.
    return "can only concatenate str (not \"" + std::string(type) + "\") to str";
}

std::string in_string(std::string_view type) {
    return "'in <string>' requires string as left operand, not " + std::string(type);
}

std::string attribute_name_not_text() { return "attribute name must be string"; }

std::string join_not_iterable() { return "can only join an iterable"; }

std::string missing_key(std::string_view key) { return q(key); }

std::string bad_int_literal(std::string_view repr) {
    // The repr must bring its own quotes, since none are added here.
    return "invalid literal for int() with base 10: " + std::string(repr);
}

std::string naive_and_aware(std::string_view op) {
    return "can't " + std::string(op) + " offset-naive and offset-aware datetimes";
}

std::string quoted_list(const std::vector<std::string_view> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // The separator goes in front of each name but the first. Of three names, the second gets
        // ", " and the third ", and "; the last of just two gets " and " without a comma.
        if (i) out += (i + 1 == names.size()) ? (names.size() == 2 ? " and " : ", and ") : ", ";
        out += q(names[i]);
    }
    return out;
}

std::string missing_positional(const std::vector<std::string_view> &names) {
    return "missing " + std::to_string(names.size()) + " required positional argument" +
           (names.size() == 1 ? "" : "s") + ": " + quoted_list(names);
}

std::string takes_positional(size_t required, size_t total, size_t given) {
    // The object itself is added to both counts: total 1 and given 2 read "takes 2 positional
    // arguments but 3 were given".
    size_t takes = total + 1, got = given + 1;
    // A range appears only when some parameters are optional, and its lower end counts the object
    // too: required 0 and total 2 give "from 1 to 3".
    std::string takes_text = required == total
                                 ? std::to_string(takes)
                                 : "from " + std::to_string(required + 1) + " to " + std::to_string(takes);
    // Noun and verb follow different counts: the noun agrees with the upper bound, the verb with
    // what was given. Total 1 and given 0 end in "arguments but 1 was given".
    return "takes " + takes_text + " positional argument" + (takes == 1 ? "" : "s") + " but " + std::to_string(got) +
           (got == 1 ? " was" : " were") + " given";
}

std::string unexpected_keyword(std::string_view key) { return "got an unexpected keyword argument " + q(key); }

std::string multiple_values(std::string_view key) { return "got multiple values for argument " + q(key); }

}  // namespace kiv::pytext
