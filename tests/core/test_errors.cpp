// The error table (templates, pieces, order of conversion), the text forms of errors and the invariant assertion.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/assert.h"
#include "errors/errors.h"
#include "errors/pytexts.h"

using namespace kiv;

namespace {

// Takes the items by value and moves them on, so a braced list at the call site becomes a single
// Value. The table below uses this to pass a whole sequence as one argument of an error.
Value tuple_of(std::vector<Value> items) { return Value::tuple(std::move(items)); }
Value list_of(std::vector<Value> items) { return Value::list(std::move(items)); }

}  // namespace

TEST(ErrorTable, MessagesFromArguments) {
    struct Case {
        ArgErrorKind kind;
        std::vector<Value> args;
        const char *message;
    };
    // The checks after the loop read rows 4 and 6 by index, so a row put in before them shifts
    // what they compare. In the second row a tuple of one item prints as the bare item, x, without
    // brackets or quotes.
    const Case cases[] = {
        {ArgErrorKind::MissingArg, {Value("port")}, "Argument port not provided"},
        {ArgErrorKind::MissingArg, {tuple_of({Value("x")})}, "Argument x not provided"},
        {ArgErrorKind::TypeMismatch,
         {Value(TypeTag::Text), Value(TypeTag::Int), Value("v")},
         "Expecting <class 'str'>, Got <class 'int'>, for v"},
        {ArgErrorKind::DictInvalidKey,
         {Value("q"), Value("opts"), list_of({Value("a"), Value("b")})},
         "The provided key 'q' is not valid.\nDictionary 'opts' can only accept a, b"},
        // Literal braces around a piece, and an empty join.
        {ArgErrorKind::StrInvalidOption,
         {Value("x"), Value("mode"), list_of({})},
         "The provided value 'x' is not valid.\nThe value of string 'mode' should be in {}"},
        {ArgErrorKind::StrInvalidOption,
         {Value("7"), Value("level"), list_of({Value(1), Value(2.5), Value()})},
         "The provided value '7' is not valid.\nThe value of string 'level' should be in {1, 2.5, None}"},
        {ArgErrorKind::DictMissingMandatoryKey,
         {Value("a"), Value("d"), list_of({Value("a"), Value("b")})},
         "Keys a, b are mandatory for dictionary d.\nKey a was not provided."},
        {ArgErrorKind::InvalidArgument,
         {Value("zz"), list_of({})},
         "API accepts only the following arguments: [].\nArgument 'zz' is invalid."},
    };
    for (const Case &c : cases) {
        ArgumentError e(c.kind, c.args);
        EXPECT_EQ(e.message(), c.message) << arg_error_name(c.kind);
        // The error keeps its arguments next to the finished text; their number must survive the
        // formatting.
        EXPECT_EQ(e.args().size(), c.args.size());
    }
    // The text builders give the same texts from pieces that are text already.
    EXPECT_EQ(argmsg::str_invalid_option("x", "mode", {}), cases[4].message);
    // Argument order and text order differ: the missing key "a" is passed first but lands in the
    // last sentence, while the list {"a", "b"} is joined to "a, b" and opens the text.
    EXPECT_EQ(argmsg::dict_missing_mandatory_key("a", "d", {"a", "b"}), cases[6].message);
}

TEST(ErrorTable, PiecesAreAskedOnceInOrderOfFirstUse) {
    // Parent first, child second; `host` is named twice and converted once.
    std::vector<size_t> asked;
    // The callback gets a parameter's index and returns its text. Answering with the parameter's
    // own name makes the result show which piece went where. The spec is found by code 105 and the
    // names by index 5, so both must mean the same row.
    std::string text = render_message(*server_error_spec(105), [&](size_t i) {
        asked.push_back(i);
        return std::string(kServerErrors[5].params[i].name);
    });
    // Index 2 is `host`, 1 is `ppid` and 0 is `pid`. The text names them as host, ppid, host, pid,
    // so the second `host` leaves no entry and the order is that of the template, not of the
    // parameter list.
    EXPECT_EQ(asked, (std::vector<size_t>{2, 1, 0}));
    EXPECT_EQ(text, "Client (host: host, pid: ppid) parent of Client (host: host, pid: pid) not registered with "
                    "KivReport ContextStack");
    asked.clear();
    // Empty pieces are enough, since the text is dropped and only the recorded indices matter.
    render_message(spec_of(ArgErrorKind::InvalidArgument), [&](size_t i) {
        asked.push_back(i);
        return std::string();
    });
    EXPECT_EQ(asked, (std::vector<size_t>{1, 0}));  // the list is joined before the name is converted
}

TEST(ErrorTable, MalformedTemplatesAreRefused) {
    struct Case {
        const char *what;
        ErrorSpec spec;
        bool ok;
    };
    // In "{{{a}}}" the doubled braces stand for literal ones, leaving {a} as the piece between
    // them. The last row has a sound template, yet it is refused because the declared parameter b
    // has no place in it.
    const Case cases[] = {
        {"plain", {"E", 0, {{{"a"}}}, "x {a} y", ""}, true},
        {"escaped braces", {"E", 0, {{{"a"}}}, "{{{a}}}", ""}, true},
        {"no parameters", {"E", 0, {}, "text", ""}, true},
        {"unknown name", {"E", 0, {{{"a"}}}, "{a} {b}", ""}, false},
        {"unclosed", {"E", 0, {{{"a"}}}, "{a", ""}, false},
        {"stray close", {"E", 0, {{{"a"}}}, "{a} }", ""}, false},
        {"parameter never used", {"E", 0, {{{"a"}, {"b"}}}, "{a}", ""}, false},
    };
    for (const Case &c : cases) EXPECT_EQ(detail::well_formed(c.spec), c.ok) << c.what;
}

TEST(ErrorTable, ServerNamesAndCodes) {
    // Looks each row up in both directions. Two rows with the same name but different codes, or
    // the same code but different names, would fail here, since a lookup returns a single answer.
    for (const ErrorSpec &s : kServerErrors) {
        EXPECT_EQ(fault_code_of(s.name), s.code);
        EXPECT_EQ(fault_class_name(s.code), s.name);
    }
    // A code just outside the table gives null, so a caller must test the pointer before using it
    // unless the code is known to have a row, as 105 above.
    EXPECT_EQ(server_error_spec(99), nullptr);
    EXPECT_EQ(server_error_spec(112), nullptr);
    EXPECT_EQ(faultmsg::testcase_not_found("tc7"), "Testcase with ID tc7 not found");
    // The arguments run child first (h, 2) and then parent (ph, 1), while the text names the
    // parent first.
    EXPECT_EQ(faultmsg::unknown_parent_client("h", "2", "ph", "1"),
              "Client (host: ph, pid: 1) parent of Client (host: h, pid: 2) not registered with the server "
              "(or has been terminated).");
}

TEST(InvariantAssertion, FailureNamesTheCheckAndItsPlace) {
    int calls = 0;
    // The assertion quotes its expression as written, so the parameter's name `ok` is part of the
    // message expected below; renaming it breaks that check.
    auto check = [&](bool ok) {
        ++calls;
        KIV_ASSERT(ok, "what should hold");
    };
    EXPECT_NO_THROW(check(true));
    try {
        check(false);
        // FAIL leaves the test at once, so the count below is checked only if the assertion did
        // throw.
        FAIL() << "no InvariantError";
    } catch (const InvariantError &e) {
        std::string what = e.what();
        // rfind with start position 0 can match only at the very beginning, which makes this a
        // prefix test. The path must come out relative to the source root, followed by a colon.
        EXPECT_EQ(what.rfind("tests/core/test_errors.cpp:", 0), 0u) << what;
        EXPECT_NE(what.find(": assertion failed: ok (what should hold)"), std::string::npos) << what;
    }
    EXPECT_EQ(calls, 2);
    // An invariant failure is not one of the input errors that callers handle.
    EXPECT_THROW(ArgumentError(ArgErrorKind::MissingArg, {}), InvariantError);
    EXPECT_THROW(render_message(spec_of(ArgErrorKind::MissingArg), {}), InvariantError);
    // The accessors do not convert: the number 1 is not text and the text "1" is not an integer,
    // and either mismatch counts as a broken invariant.
    EXPECT_THROW(Value(1).as_text(), InvariantError);
    EXPECT_THROW(Value("1").as_int(), InvariantError);
    EXPECT_EQ(Value(true).as_int(), 1);  // a boolean is an integer
}

TEST(ErrorText, AsTheInterpreterWritesTheErrorItBecomes) {
    ArgumentError arg(ArgErrorKind::MissingArg, {Value("tcid")});
    // An argument error reads as its class name, its arguments in quoted form, and then the same
    // message that message() gives.
    EXPECT_EQ(error_text(arg), "MissingArgError('tcid'): " + arg.message());
    // The text holds a single quote, which makes Python's representation switch to double quotes;
    // the expected text shows that switch.
    ServerError server(FaultCode::InvalidOperationError, "it's wrong");
    EXPECT_EQ(error_text(server), "\"it's wrong\"");  // the fault string's representation
    EXPECT_EQ(error_text(std::runtime_error("plain")), "plain");
}

// The interpreter's texts, as CPython 3.12 words them (each expected text was taken from the
// interpreter failing the same way).
TEST(InterpreterTexts, EachFailureIsWordedAsTheInterpreterWordsIt) {
    using namespace kiv::pytext;
    // Rows that look alike cover different branches. Missing names are joined by "and" for two,
    // with commas added for three. takes_positional writes each count one higher, as Python does
    // when it counts self: (2, 3, 4) reads "from 3 to 4" and "5 were given". If the first two
    // numbers are equal a single count is written, and "argument" is singular only for a count of
    // 1.
    const std::pair<std::string, const char *> cases[] = {
        {no_attribute("NoneType", "lower"), "'NoneType' object has no attribute 'lower'"},
        {not_iterable("int"), "'int' object is not iterable"},
        {not_subscriptable("int"), "'int' object is not subscriptable"},
        {not_an_integer("str"), "'str' object cannot be interpreted as an integer"},
        {not_a_mapping("int", "__main__.g()"), "__main__.g() argument after ** must be a mapping, not int"},
        {not_a_mapping("int"), "argument after ** must be a mapping, not int"},
        {not_comparable("<", "int", "str"), "'<' not supported between instances of 'int' and 'str'"},
        {bad_operands("-", "datetime.datetime", "NoneType"),
         "unsupported operand type(s) for -: 'datetime.datetime' and 'NoneType'"},
        {str_concat("int"), "can only concatenate str (not \"int\") to str"},
        {in_string("int"), "'in <string>' requires string as left operand, not int"},
        {missing_key("msg"), "'msg'"},
        {bad_int_literal("'x1'"), "invalid literal for int() with base 10: 'x1'"},
        {naive_and_aware("compare"), "can't compare offset-naive and offset-aware datetimes"},
        {missing_positional({"a", "b"}), "missing 2 required positional arguments: 'a' and 'b'"},
        {missing_positional({"b"}), "missing 1 required positional argument: 'b'"},
        {missing_positional({"a", "b", "c"}), "missing 3 required positional arguments: 'a', 'b', and 'c'"},
        {takes_positional(2, 3, 4), "takes from 3 to 4 positional arguments but 5 were given"},
        {takes_positional(0, 0, 1), "takes 1 positional argument but 2 were given"},
        {takes_positional(3, 3, 4), "takes 4 positional arguments but 5 were given"},
        {unexpected_keyword("x"), "got an unexpected keyword argument 'x'"},
        {multiple_values("a"), "got multiple values for argument 'a'"},
    };
    for (const auto &[got, want] : cases) EXPECT_EQ(got, want);
}
