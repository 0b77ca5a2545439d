// The core's checker against its static definition tables: precedence, errors and their texts.
#include <gtest/gtest.h>

#include "args/argschecker.h"
#include "errors/errors.h"

using namespace kiv;

namespace {

// Keeps the pairs in the order given, which the case with unknown keywords b2 and a1 relies on: b2
// is reported because the caller gave it first.
Ref<Dict> kw(std::initializer_list<std::pair<const char *, Value>> items) {
    Ref<Dict> d(new Dict());
    for (auto &[k, v] : items) d->set(k, v);
    return d;
}

// Nests a dictionary inside a keyword: kw({{"opts", dict_of({{"q", 1}})}}) passes opts a
// dictionary whose one key is q.
Value dict_of(std::initializer_list<std::pair<const char *, Value>> items) { return Value(kw(items)); }

// One call of validate with its outcome. The text is compared only when an error is raised, so
// passing cases leave it empty.
struct Case {
    const char *what;
    // Order matters: with {count, name}, a wrongly typed count is reported although name is
    // missing as well.
    ArgDefs defs;
    Ref<Dict> kwargs;
    // When true, a keyword without a definition is an error; when false it is ignored.
    bool restrict;
    std::optional<ArgErrorKind> expected;  // nullopt: passes
    std::string text;  // the error's text form, when it fails
};

}  // namespace

// Several cases break two rules at once, so the expected kind pins which check comes first. A call
// that lacks name and adds zzz under restrict must report MissingArg, not InvalidArgument.
TEST(ArgsChecker, PrecedenceAndEdgeCases) {
    // Mandatory asks only that the keyword be present: None passes without a type check, while 3
    // is a type mismatch.
    ArgSpec name{"name", true, TypeSpec::of(TypeTag::Text)};
    // Allowed texts are matched with their case, so "Auto" is refused although "auto" is listed.
    ArgSpec mode{"mode", false, TypeSpec::of(TypeTag::Text), std::vector<std::string>{"auto", "override"}};
    // The first list limits the dictionary's keys, or the text itself; the second names the keys a
    // dictionary must have. {"q": 1} breaks both and is reported for q, while {"b": 1} passes the
    // first list and fails for the missing a.
    ArgSpec opts{"opts", false, TypeSpec::list({TypeTag::Dict, TypeTag::Text}), std::vector<std::string>{"a", "b"},
                 std::vector<std::string>{"a"}};
    // As in Python, where bool is a subclass of int, true passes; 1.5 does not.
    ArgSpec count{"count", false, TypeSpec::of(TypeTag::Int)};
    // The allowed list is present but empty, so "zz" is not in it and passes only because the
    // wildcard type skips that check.
    ArgSpec anything{"x", true, TypeSpec::any(), std::vector<std::string>{}};
    // A list of no types is the opposite of the wildcard: it refuses the value 1 and shows as []
    // in the error.
    ArgSpec never{"n", false, TypeSpec::list({})};

    // An error's text is its class name with Python-style arguments, then the message. Lists are
    // quoted in the first part, as in ['auto', 'override'], and bare in the message, as in {auto,
    // override}.
    std::vector<Case> cases = {
        {"empty definition accepts anything", {}, kw({{"a", 1}}), false, std::nullopt, ""},
        {"empty definition with restrict",
         {},
         kw({{"a", 1}}),
         true,
         ArgErrorKind::InvalidArgument,
         "InvalidArgumentError('a', []): API accepts only the following arguments: [].\nArgument 'a' is invalid."},
        {"no keywords with restrict passes", {}, kw({}), true, std::nullopt, ""},
        {"missing mandatory",
         {name},
         kw({}),
         false,
         ArgErrorKind::MissingArg,
         "MissingArgError('name'): Argument name not provided"},
        {"missing before unknown keyword",
         {name},
         kw({{"zzz", 1}}),
         true,
         ArgErrorKind::MissingArg,
         "MissingArgError('name'): Argument name not provided"},
        {"mandatory given as None passes unchecked", {name}, kw({{"name", Value()}}), false, std::nullopt, ""},
        {"wrong type",
         {name},
         kw({{"name", 3}}),
         false,
         ArgErrorKind::TypeMismatch,
         "TypeMismatchError(<class 'str'>, <class 'int'>, 'name'): Expecting <class 'str'>, Got <class 'int'>, for "
         "name"},
        {"bool is an int", {count}, kw({{"count", true}}), false, std::nullopt, ""},
        {"real is not an int",
         {count},
         kw({{"count", 1.5}}),
         false,
         ArgErrorKind::TypeMismatch,
         "TypeMismatchError(<class 'int'>, <class 'float'>, 'count'): Expecting <class 'int'>, Got <class 'float'>, "
         "for count"},
        {"empty type list rejects",
         {never},
         kw({{"n", 1}}),
         false,
         ArgErrorKind::TypeMismatch,
         "TypeMismatchError([], <class 'int'>, 'n'): Expecting [], Got <class 'int'>, for n"},
        {"wildcard skips allowed values", {anything}, kw({{"x", "zz"}}), false, std::nullopt, ""},
        {"wildcard still mandatory",
         {anything},
         kw({}),
         false,
         ArgErrorKind::MissingArg,
         "MissingArgError('x'): Argument x not provided"},
        {"text not allowed",
         {mode},
         kw({{"mode", "Auto"}}),
         false,
         ArgErrorKind::StrInvalidOption,
         "StrInvalidOptionError('Auto', 'mode', ['auto', 'override']): The provided value 'Auto' is not valid.\nThe "
         "value of string 'mode' should be in {auto, override}"},
        {"dict key not allowed, first in order",
         {opts},
         kw({{"opts", dict_of({{"a", 1}, {"q", 2}, {"r", 3}})}}),
         false,
         ArgErrorKind::DictInvalidKey,
         "DictInvalidKeyError('q', 'opts', ['a', 'b']): The provided key 'q' is not valid.\nDictionary 'opts' can "
         "only accept a, b"},
        {"allowed keys before mandatory keys",
         {opts},
         kw({{"opts", dict_of({{"q", 1}})}}),
         false,
         ArgErrorKind::DictInvalidKey,
         "DictInvalidKeyError('q', 'opts', ['a', 'b']): The provided key 'q' is not valid.\nDictionary 'opts' can "
         "only accept a, b"},
        {"mandatory key missing",
         {opts},
         kw({{"opts", dict_of({{"b", 1}})}}),
         false,
         ArgErrorKind::DictMissingMandatoryKey,
         "DictMissingMandatoryKeyError('a', 'opts', ['a']): Keys a are mandatory for dictionary opts.\nKey a was not "
         "provided."},
        {"one allowed list serves texts too",
         {opts},
         kw({{"opts", "c"}}),
         false,
         ArgErrorKind::StrInvalidOption,
         "StrInvalidOptionError('c', 'opts', ['a', 'b']): The provided value 'c' is not valid.\nThe value of string "
         "'opts' should be in {a, b}"},
        {"unknown ignored without restrict", {name}, kw({{"name", "n"}, {"other", 1}}), false, std::nullopt, ""},
        {"unknown reported in caller order",
         {name},
         kw({{"name", "n"}, {"b2", 1}, {"a1", 1}}),
         true,
         ArgErrorKind::InvalidArgument,
         "InvalidArgumentError('b2', ['name']): API accepts only the following arguments: [name].\nArgument 'b2' is "
         "invalid."},
        {"entries in definition order",
         {count, name},
         kw({{"count", "x"}}),
         false,
         ArgErrorKind::TypeMismatch,
         "TypeMismatchError(<class 'int'>, <class 'str'>, 'count'): Expecting <class 'int'>, Got <class 'str'>, for "
         "count"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            validate(c.defs, *c.kwargs, c.restrict);
            // Reached only when validate returns normally, so a case that expects an error fails
            // here.
            EXPECT_FALSE(c.expected.has_value()) << "no error raised";
        } catch (const ArgumentError &e) {
            // Must be an ASSERT: it leaves the test before the next line would dereference an
            // empty optional.
            ASSERT_TRUE(c.expected.has_value()) << e.text();
            EXPECT_EQ(e.kind(), *c.expected);
            EXPECT_EQ(e.text(), c.text);
        }
    }
}

TEST(ServerErrors, CodesNamesAndTexts) {
    EXPECT_EQ(fault_class_name(100), "KivReportError");
    EXPECT_EQ(fault_class_name(111), "InvalidOperationError");
    // Unknown codes and names raise nothing: the lookups answer with an empty name and with 0.
    EXPECT_EQ(fault_class_name(99), "");
    EXPECT_EQ(fault_code_of("UnknownClientError"), 108);
    EXPECT_EQ(fault_code_of("Nope"), 0);
    // The host is passed before the pid, but the message puts the pid first.
    ServerError e(FaultCode::InvalidOperationError, faultmsg::invalid_operation("hx", "12", "bad"));
    EXPECT_EQ(e.code(), 111);
    EXPECT_EQ(e.message(), "In process 12 on hx: bad");
    // The arguments are the client's pid, its parent's pid and one host, which the text uses for
    // both.
    EXPECT_EQ(
        faultmsg::unknown_parent_pid("7", "3", "hx"),
        "Client (host: hx, pid: 3) parent of Client (host: hx, pid: 7) not registered with KivReport ContextStack");
    EXPECT_EQ(faultmsg::no_connection("8080", "123"), "Client process 123 is not connected to server localhost:8080");
}
