// Value model: text forms against the interpreter, equality, truth, dict lookup, calendar.
// Expected texts in the tables were produced by CPython 3.12 on the same inputs.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "element/element.h"
#include "value/recursion.h"
#include "value/value.h"

using namespace std::literals;
using kiv::Bytes;
using kiv::DateTime;
using kiv::TextView;
using kiv::TimeSpan;
using kiv::TypeTag;
using kiv::Value;

namespace {

Value L(std::vector<Value> items) { return Value::list(std::move(items)); }
Value T(std::vector<Value> items) { return Value::tuple(std::move(items)); }
// Pairs go in through `set`, so the dict keeps their order, and a repeated key would replace the
// value rather than add an entry.
Value D(std::vector<std::pair<std::string, Value>> items) {
    Value d = Value::dict();
    for (auto &[k, v] : items) d.as_dict().set(k, v);
    return d;
}

/// Checks a value's str and repr against the interpreter's texts; a failure names the case.
void expect_texts(const Value &v, std::string_view str, std::string_view repr) {
    // The two texts are separate parameters because they differ for dates and time spans:
    // `5000000` microseconds read "0:00:05" as str and "datetime.timedelta(seconds=5)" as repr.
    SCOPED_TRACE(repr);
    EXPECT_EQ(v.str(), str);
    EXPECT_EQ(v.repr(), repr);
}

// A real is written with the fewest digits that read back as the same double. Fixed notation holds
// from 1e-4 up to just below 1e16 and gains ".0" for whole numbers; outside that range an exponent
// of at least two digits is used, so 9999999999999998.0 stays fixed while 1e16 gives "1e+16" and
// 1e-5 gives "1e-05". The sign of zero is kept, that of a NaN is dropped.
TEST(ValueText, RealRepr) {
    struct Case {
        double in;
        const char *out;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {100.0, "100.0"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {-1e16, "-1e+16"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {1e-4, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-5, "1e-05"},
        {1.5e-5, "1.5e-05"},
        {-1.5e-5, "-1.5e-05"},
        {1e-7, "1e-07"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
        {-std::nan(""), "nan"},
    };
    // The free function and both methods of Value must agree, since str and repr of a real are the
    // same text.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(kiv::repr_real(c.in), c.out);
        EXPECT_EQ(Value(c.in).repr(), c.out);
        EXPECT_EQ(Value(c.in).str(), c.out);
    }
}

// Booleans must not fall through to the integer text: true is "True", not "1". INT64_MIN is the
// edge case for integers, because its magnitude does not fit in an int64_t and negating it would
// overflow.
TEST(ValueText, IntAndSingletons) {
    struct Case {
        Value in;
        std::string_view out;
    };
    const Case cases[] = {
        {nullptr, "None"},
        {true, "True"},
        {false, "False"},
        {0, "0"},
        {-42, "-42"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const Case &c : cases) expect_texts(c.in, c.out, c.out);
}

// Bytes that are not well-formed UTF-8 read as the interpreter's surrogate escapes (U+DC80..U+DCFF).
TEST(ValueText, TextRepr) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {""sv, "''"sv},
        {"abc"sv, "'abc'"sv},
        {"it's"sv, "\"it's\""sv},
        {"say \"hi\""sv, "'say \"hi\"'"sv},
        {"both ' and \""sv, "'both \\' and \"'"sv},
        {"back\\slash"sv, "'back\\\\slash'"sv},
        {"\011\012\015"sv, "'\\t\\n\\r'"sv},
        {"\000\001\037\177"sv, "'\\x00\\x01\\x1f\\x7f'"sv},
        {" ~"sv, "' ~'"sv},
        {"caf\303\251"sv, "'caf\303\251'"sv},
        {"\302\240"sv, "'\\xa0'"sv},
        {"\302\255"sv, "'\\xad'"sv},
        {"\302\205"sv, "'\\x85'"sv},
        {"\342\200\250"sv, "'\\u2028'"sv},
        {"\342\200\213"sv, "'\\u200b'"sv},
        {"\357\273\277"sv, "'\\ufeff'"sv},
        {"\315\270"sv, "'\\u0378'"sv},
        {"\344\270\255\346\226\207"sv, "'\344\270\255\346\226\207'"sv},
        {"\360\237\230\200"sv, "'\360\237\230\200'"sv},
        {"\360\220\200\200"sv, "'\360\220\200\200'"sv},
        {"\363\240\200\201"sv, "'\\U000e0001'"sv},
        {"\364\217\277\277"sv, "'\\U0010ffff'"sv},
        {"\363\260\200\200"sv, "'\\U000f0000'"sv},
        {"\343\200\200"sv, "'\\u3000'"sv},
        {"\303\277\304\200"sv, "'\303\277\304\200'"sv},
        {"\377"sv, "'\\udcff'"sv},
        {"a\303"sv, "'a\\udcc3'"sv},
        {"\355\240\200"sv, "'\\udced\\udca0\\udc80'"sv},
        {"\300\257"sv, "'\\udcc0\\udcaf'"sv},
        {"\364\220\200\200"sv, "'\\udcf4\\udc90\\udc80\\udc80'"sv},
        {"\342\202x"sv, "'\\udce2\\udc82x'"sv},
        {"\200\277'\""sv, "'\\udc80\\udcbf\\'\"'"sv},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(kiv::repr_text(c.in), c.out);
        // The copy is made from the view with its length, so embedded NULs and ill-formed bytes
        // reach the Value unchanged.
        const Value v{std::string(c.in)};
        EXPECT_EQ(v.repr(), c.out);
        EXPECT_EQ(v.str(), c.in);  // str of text is the text itself, bad bytes included
    }
}

TEST(ValueText, BytesRepr) {
    struct Case {
        std::string_view in, out;
    };
    // The quote rule is that of text, but there is no decoding: bytes outside the range from space
    // to ~ become \t, \n, \r or a two-digit \x escape, so 0xFF gives \xff.
    const Case cases[] = {
        {""sv, "b''"sv},
        {"abc"sv, "b'abc'"sv},
        {"it's"sv, "b\"it's\""sv},
        {"say \"hi\""sv, "b'say \"hi\"'"sv},
        {"'\""sv, "b'\\'\"'"sv},
        {"\\"sv, "b'\\\\'"sv},
        {"\011\012\015\000\037"sv, "b'\\t\\n\\r\\x00\\x1f'"sv},
        {"\177\200\377"sv, "b'\\x7f\\x80\\xff'"sv},
        {" ~"sv, "b' ~'"sv},
    };
    for (const Case &c : cases) expect_texts(Value{Bytes{std::string(c.in)}}, c.out, c.out);
}

TEST(ValueText, DateTime) {
    struct Case {
        DateTime in;
        std::string_view str, repr;
    };
    // The last member is the UTC offset in microseconds, absent for a naive time. The repr drops
    // zero seconds and microseconds from the end but keeps hour and minute; a microsecond of 5
    // forces the zero second to be written too. A negative offset has two forms: -3600 s is
    // "-01:00" in str, but days=-1, seconds=82800 in repr, since -86400 + 82800 = -3600.
    const Case cases[] = {
        {{2024, 1, 2, 3, 4, 5, 0, std::nullopt}, "2024-01-02 03:04:05"sv, "datetime.datetime(2024, 1, 2, 3, 4, 5)"sv},
        {{2024, 1, 2, 3, 4, 0, 0, std::nullopt}, "2024-01-02 03:04:00"sv, "datetime.datetime(2024, 1, 2, 3, 4)"sv},
        {{2024, 1, 2, 0, 0, 0, 0, std::nullopt}, "2024-01-02 00:00:00"sv, "datetime.datetime(2024, 1, 2, 0, 0)"sv},
        {{2024, 1, 2, 0, 0, 0, 5, std::nullopt},
         "2024-01-02 00:00:00.000005"sv,
         "datetime.datetime(2024, 1, 2, 0, 0, 0, 5)"sv},
        {{2024, 2, 29, 23, 59, 59, 999999, std::nullopt},
         "2024-02-29 23:59:59.999999"sv,
         "datetime.datetime(2024, 2, 29, 23, 59, 59, 999999)"sv},
        {{1, 1, 1, 0, 0, 0, 0, std::nullopt}, "0001-01-01 00:00:00"sv, "datetime.datetime(1, 1, 1, 0, 0)"sv},
        {{9999, 12, 31, 23, 59, 59, 999999, std::nullopt},
         "9999-12-31 23:59:59.999999"sv,
         "datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)"sv},
        {{2024, 1, 2, 3, 4, 5, 0, int64_t(0)},
         "2024-01-02 03:04:05+00:00"sv,
         "datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)"sv},
        {{2024, 1, 2, 3, 4, 0, 0, int64_t(3600000000)},
         "2024-01-02 03:04:00+01:00"sv,
         "datetime.datetime(2024, 1, 2, 3, 4, tzinfo=datetime.timezone(datetime.timedelta(seconds=3600)))"sv},
        {{2024, 1, 2, 3, 4, 5, 0, int64_t(-3600000000)},
         "2024-01-02 03:04:05-01:00"sv,
         "datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=82800)))"sv},
        {{2024, 1, 2, 3, 4, 5, 0, int64_t(-34200000000)},
         "2024-01-02 03:04:05-09:30"sv,
         "datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=52200)))"sv},
        {{2024, 1, 2, 3, 4, 5, 0, int64_t(19807000000)},
         "2024-01-02 03:04:05+05:30:07"sv,
         "datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(seconds=19807)))"sv},
        {{2024, 1, 2, 3, 4, 5, 6, int64_t(-999997)},
         "2024-01-02 03:04:05.000006-00:00:00.999997"sv,
         "datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=datetime.timezone(datetime.timedelta(days=-1, "
         "seconds=86399, "
         "microseconds=3)))"sv},
        {{2024, 1, 2, 3, 4, 5, 0, int64_t(86399999999)},
         "2024-01-02 03:04:05+23:59:59.999999"sv,
         "datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(seconds=86399, "
         "microseconds=999999)))"sv},
    };
    for (const Case &c : cases) expect_texts(Value{c.in}, c.str, c.repr);
}

TEST(ValueText, TimeSpan) {
    struct Case {
        int64_t us;
        std::string_view str, repr;
    };
    // Days are rounded down, so seconds and microseconds are never negative: -1 becomes -1 day +
    // 86399 s + 999999 us. The str says "day" for 1 and -1, "days" for other counts, and leaves
    // the day part out when it is zero. INT64_MIN must be split without negating it first, which
    // would overflow.
    const Case cases[] = {
        {0LL, "0:00:00"sv, "datetime.timedelta(0)"sv},
        {1LL, "0:00:00.000001"sv, "datetime.timedelta(microseconds=1)"sv},
        {-1LL, "-1 day, 23:59:59.999999"sv, "datetime.timedelta(days=-1, seconds=86399, microseconds=999999)"sv},
        {5000000LL, "0:00:05"sv, "datetime.timedelta(seconds=5)"sv},
        {86400000000LL, "1 day, 0:00:00"sv, "datetime.timedelta(days=1)"sv},
        {-86400000000LL, "-1 day, 0:00:00"sv, "datetime.timedelta(days=-1)"sv},
        {93784000005LL, "1 day, 2:03:04.000005"sv, "datetime.timedelta(days=1, seconds=7384, microseconds=5)"sv},
        {172800000000LL, "2 days, 0:00:00"sv, "datetime.timedelta(days=2)"sv},
        {-1000000LL, "-1 day, 23:59:59"sv, "datetime.timedelta(days=-1, seconds=86399)"sv},
        {-172795000000LL, "-2 days, 0:00:05"sv, "datetime.timedelta(days=-2, seconds=5)"sv},
        {90000000000LL, "1 day, 1:00:00"sv, "datetime.timedelta(days=1, seconds=3600)"sv},
        {999999LL, "0:00:00.999999"sv, "datetime.timedelta(microseconds=999999)"sv},
        {INT64_MAX, "106751991 days, 4:00:54.775807"sv,
         "datetime.timedelta(days=106751991, seconds=14454, microseconds=775807)"sv},
        {INT64_MIN, "-106751992 days, 19:59:05.224192"sv,
         "datetime.timedelta(days=-106751992, seconds=71945, microseconds=224192)"sv},
    };
    for (const Case &c : cases) expect_texts(Value{TimeSpan{c.us}}, c.str, c.repr);
}

// The interpreter's str and repr of a list, tuple or dict are the same text.
TEST(ValueText, Containers) {
    struct Case {
        Value in;
        std::string_view out;
    };
    // Items are written with their repr even when str is asked of the container, which is why text
    // inside is quoted. A tuple of one item needs its trailing comma, "(1,)", to differ from a
    // bracketed value. Quote choice and escapes apply to dict keys as well, as "it's" and "\n"
    // show.
    const Case cases[] = {
        {L({}), "[]"sv},
        {T({}), "()"sv},
        {T({1}), "(1,)"sv},
        {T({1, 2}), "(1, 2)"sv},
        {L({1, "a", nullptr, true, false}), "[1, 'a', None, True, False]"sv},
        {L({1.0, -0.0, 1e16, 1e-5}), "[1.0, -0.0, 1e+16, 1e-05]"sv},
        {D({{"a", 1}, {"it's", L({})}, {"b", T({"x"})}}), "{'a': 1, \"it's\": [], 'b': ('x',)}"sv},
        {D({}), "{}"sv},
        {L({T({L({})}), D({{"k", D({{"\n", "\t"}})}}), T({T({})})}), "[([],), {'k': {'\\n': '\\t'}}, ((),)]"sv},
        {L({Value(Bytes{"\0'"s}), Value(TimeSpan{-1}), Value(DateTime{2024, 1, 2, 3, 4, 5, 0, int64_t(0)})}),
         "[b\"\\x00'\", datetime.timedelta(days=-1, seconds=86399, microseconds=999999), "
         "datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)]"sv},
        {L({"\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\"'"}), "['\360\237\230\200', '\\u2028', '\"\\'']"sv},
        {T({L({INT64_MIN}), Value(TypeTag::Int)}), "([-9223372036854775808], <class 'int'>)"sv},
    };
    for (const Case &c : cases) expect_texts(c.in, c.out, c.out);
}

// Both calls must add to the end of what is there. The list's item comes out quoted through the
// repr, while the bare text appended as str has no quotes.
TEST(ValueText, AppendKeepsExistingText) {
    std::string out = "x=";
    L({1, "a"}).append_repr(out);
    out += " y=";
    Value("a").append_str(out);
    EXPECT_EQ(out, "x=[1, 'a'] y=a");
}

// A container met again inside itself is written as the interpreter writes a self-reference.
TEST(ValueText, SelfReference) {
    Value list = L({});
    // A Value copy refers to the same list, so this puts the list inside itself. The walk opens
    // the outer bracket, meets the list again while it is still open and writes "[...]" in its
    // place.
    list.as_list().items.push_back(list);
    EXPECT_EQ(list.repr(), "[[...]]");

    Value dict = Value::dict();
    dict.as_dict().set("a", dict);
    EXPECT_EQ(dict.repr(), "{'a': {...}}");

    Value inner = L({});
    Value tuple = T({inner});
    // The cycle now runs through two containers, the tuple holding the list and the list holding
    // the tuple. The mark takes the form of the container met again, so starting from the tuple
    // gives "(...)" inside the list.
    inner.as_list().items.push_back(tuple);
    EXPECT_EQ(tuple.repr(), "([(...)],)");

    // Sharing without a cycle is not a self-reference.
    Value shared = L({1});
    // The same list occurs twice side by side, so it must stop counting as open once its first
    // visit ends.
    EXPECT_EQ(L({shared, shared}).repr(), "[[1], [1]]");

    // Break the cycles so the test leaks nothing.
    list.as_list().items.clear();
    // Values keep their containers alive by reference, so a container that holds itself would stay
    // allocated after the locals are gone.
    dict.as_dict().clear();
    inner.as_list().items.clear();
}

// Chains deeper than the linear self-reference scan, checked against the interpreter's output.
TEST(ValueText, SelfReferenceBelowScanDepth) {
    // Builds `depth` nested lists with `leaf` in the innermost and returns handles to the
    // outermost and the innermost. The root counts as the first level, hence the loop from 1.
    auto chain = [](int depth, Value leaf) {
        Value root = L({});
        Value cur = root;
        for (int i = 1; i < depth; ++i) {
            Value next = L({});
            cur.as_list().items.push_back(next);
            cur = next;
        }
        cur.as_list().items.push_back(std::move(leaf));
        return std::make_pair(root, cur);
    };
    // A 100-deep chain whose innermost list holds the root.
    auto [root, last] = chain(100, nullptr);
    // The innermost list holds just the null leaf, so replacing its last item with the root closes
    // the cycle without adding an item.
    last.as_list().items.back() = root;
    EXPECT_EQ(root.repr(), std::string(100, '[') + "[...]" + std::string(100, ']'));
    last.as_list().items.clear();

    // The same 100-deep chain twice: the first visit must not mark it as open for the second.
    auto [x, unused] = chain(100, 1);
    const std::string one = std::string(100, '[') + "1" + std::string(100, ']');
    EXPECT_EQ(L({x, x}).repr(), "[" + one + ", " + one + "]");
}

TEST(ValueText, DeepNestingDoesNotExhaustTheStack) {
    constexpr int kDepth = 300000;
    Value list = L({});
    Value dict = D({});
    // Each pass wraps the previous value once more, so there are kDepth + 1 containers in the end:
    // the list text has one bracket pair more than kDepth, and the dict text has the empty "{}" in
    // the middle.
    for (int i = 0; i < kDepth; ++i) {
        list = L({list});
        dict = D({{"a", dict}});
    }
    const std::string r = list.repr();
    EXPECT_EQ(r, std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']'));

    std::string expected;
    for (int i = 0; i < kDepth; ++i) expected += "{'a': ";
    expected += "{}";
    expected.append(kDepth, '}');
    EXPECT_EQ(dict.str(), expected);

    // A second chain is built from scratch so that the comparison cannot be settled by both sides
    // being the same list and has to walk down to the end.
    Value same = L({});
    for (int i = 0; i < kDepth; ++i) same = L({same});
    EXPECT_TRUE(list.equals(same));
    // Leaving scope releases all three chains, which must not recurse either.
}

TEST(ValueText, TypeNamesAndTypeValues) {
    struct Case {
        TypeTag tag;
        Value sample;  // a value of that type; none for `object`
        std::string_view name, str;
    };
    // `name` is what a sample value reports as its type, `str` what the type itself is written as.
    // The row for `object` carries the type value merely to fill the slot.
    const Case cases[] = {
        {TypeTag::NoneType, nullptr, "NoneType", "<class 'NoneType'>"},
        {TypeTag::Bool, true, "bool", "<class 'bool'>"},
        {TypeTag::Int, 3, "int", "<class 'int'>"},
        {TypeTag::Real, 0.5, "float", "<class 'float'>"},
        {TypeTag::Text, "t", "str", "<class 'str'>"},
        {TypeTag::Bytes, Value(Bytes{"b"}), "bytes", "<class 'bytes'>"},
        {TypeTag::List, L({}), "list", "<class 'list'>"},
        {TypeTag::Tuple, T({}), "tuple", "<class 'tuple'>"},
        {TypeTag::Dict, D({}), "dict", "<class 'dict'>"},
        {TypeTag::DateTime, Value(DateTime{}), "datetime.datetime", "<class 'datetime.datetime'>"},
        {TypeTag::TimeSpan, Value(TimeSpan{}), "datetime.timedelta", "<class 'datetime.timedelta'>"},
        {TypeTag::Object, Value(TypeTag::Object), "object", "<class 'object'>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.str);
        // The empty second member is the handle of a foreign type, which the built-in tags do
        // without.
        EXPECT_EQ(kiv::type_str(kiv::TypeRef{c.tag, {}}), c.str);
        const Value type{c.tag};
        EXPECT_EQ(type.str(), c.str);
        EXPECT_EQ(type.repr(), c.str);
        // A value that holds a type is itself of type "type", whichever type it names.
        EXPECT_EQ(type.type_name(), "type");
        if (c.tag != TypeTag::Object) {
            EXPECT_EQ(c.sample.type_name(), c.name);
        }
    }
}

// The str, repr and type name all differ, so a check shows which method the value called. Being
// false sets the stub apart from an element, which is true.
class StubForeign : public kiv::Foreign {
public:
    std::string str() const override { return "as str"; }
    std::string repr() const override { return "<Thing>"; }
    std::string type_name() const override { return "mod.Thing"; }
    bool truthy() const override { return false; }
};

// Stands for a type named by its handle rather than by a built-in tag; the tests below use its
// text alone.
class StubForeignType : public kiv::ForeignType {
public:
    bool is_instance(const Value &) const override { return false; }
    std::string str() const override { return "<class 'mod.Thing'>"; }
};

TEST(ValueText, ForeignGoesThroughThePort) {
    kiv::Ref<kiv::Foreign> f(new StubForeign());
    const Value v{f};
    EXPECT_EQ(v.str(), "as str");
    EXPECT_EQ(v.repr(), "<Thing>");
    EXPECT_EQ(L({v}).str(), "[<Thing>]");  // items are written with repr
    EXPECT_EQ(v.type_name(), "mod.Thing");
    EXPECT_FALSE(v.truthy());
    // The stub defines no equality of its own: two handles to one object are equal, while a second
    // stub with the same texts is not.
    EXPECT_TRUE(v.equals(Value(f)));
    EXPECT_FALSE(v.equals(Value(kiv::Ref<kiv::Foreign>(new StubForeign()))));

    kiv::Ref<kiv::ForeignType> ft(new StubForeignType());
    // The Foreign tag says nothing about which type is meant, so the text has to come from the
    // handle beside it.
    const kiv::TypeRef tr{TypeTag::Foreign, ft};
    EXPECT_EQ(kiv::type_str(tr), "<class 'mod.Thing'>");
    EXPECT_EQ(Value(tr).str(), "<class 'mod.Thing'>");
}

TEST(ValueText, ElementIsWrittenByItsRepr) {
    // The element is held by `obj` for the whole test, so the raw pointer taken from it below
    // stays valid while the values are compared.
    kiv::Ref<kiv::Object> obj(new kiv::Element());
    const Value v{kiv::ElementRef{obj}};
    auto *e = static_cast<kiv::Element *>(obj.get());
    ASSERT_EQ(v.as_element(), e);
    EXPECT_EQ(v.str(), e->repr());
    EXPECT_EQ(v.repr(), e->repr());
    EXPECT_EQ(L({v}).repr(), "[" + e->repr() + "]");
    EXPECT_EQ(v.type_name(), "tavrin.kivreport.toplevel.kivreportelement.KivReportElement");
    EXPECT_TRUE(v.truthy());
    EXPECT_TRUE(v.equals(Value(kiv::ElementRef{obj})));
    // Two freshly made elements are not equal although neither has been given any content; the
    // equality above comes from sharing one object.
    EXPECT_FALSE(v.equals(Value(kiv::ElementRef{kiv::Ref<kiv::Object>(new kiv::Element())})));
}

TEST(ValueEquals, AgreesWithTheInterpreter) {
    struct Case {
        Value a, b;
        bool equal;
    };
    // Numbers compare by exact value across bool, int and real. 9007199254740993 is 2^53 + 1 and
    // would round to 2^53 if converted to double, giving a false match; INT64_MAX would likewise
    // round up to 2^63. Lists never equal tuples, and dicts ignore the order of their entries.
    // Times with an offset compare as instants: 00:30 at +01:00 equals 23:30 UTC of the day
    // before, whereas a naive time differs from an aware one with the same clock reading.
    const Case cases[] = {
        {1, 1.0, true},
        {true, 1, true},
        {true, 1.0, true},
        {false, 0.0, true},
        {0.0, -0.0, true},
        {std::nan(""), std::nan(""), false},
        {int64_t(9007199254740993LL), 9007199254740992.0, false},
        {int64_t(9007199254740992LL), 9007199254740992.0, true},
        {INT64_MAX, 9223372036854775808.0, false},
        {INT64_MIN, -9223372036854775808.0, true},
        {1, 1.5, false},
        {2, std::numeric_limits<double>::infinity(), false},
        {"a", Value(Bytes{"a"}), false},
        {"a", "a", true},
        {"1", 1, false},
        {Value(Bytes{"a"}), Value(Bytes{"a"}), true},
        {nullptr, nullptr, true},
        {nullptr, 0, false},
        {nullptr, false, false},
        {nullptr, "", false},
        {L({1, 2}), T({1, 2}), false},
        {L({1, L({2.0})}), L({1.0, L({2})}), true},
        {L({1, 2}), L({2, 1}), false},
        {L({1}), L({1, 1}), false},
        {T({}), T({}), true},
        {L({}), D({}), false},
        {D({{"a", 1}, {"b", 2}}), D({{"b", 2}, {"a", 1}}), true},
        {D({{"a", 1}}), D({{"a", 1}, {"b", 2}}), false},
        {D({{"a", 1}}), D({{"b", 1}}), false},
        {D({{"a", L({true})}}), D({{"a", L({1})}}), true},
        {Value(DateTime{2024, 1, 2, 3, 0, 0, 0, std::nullopt}), Value(DateTime{2024, 1, 2, 3, 0, 0, 0, int64_t(0)}),
         false},
        {Value(DateTime{2024, 1, 2, 3, 0, 0, 0, int64_t(3600000000)}),
         Value(DateTime{2024, 1, 2, 2, 0, 0, 0, int64_t(0)}), true},
        {Value(DateTime{2024, 1, 2, 0, 30, 0, 0, int64_t(3600000000)}),
         Value(DateTime{2024, 1, 1, 23, 30, 0, 0, int64_t(0)}), true},
        {Value(DateTime{2024, 1, 2, 3, 0, 0, 0, int64_t(3600000000)}),
         Value(DateTime{2024, 1, 2, 3, 0, 0, 0, int64_t(0)}), false},
        {Value(DateTime{2024, 1, 2, 3, 0, 0, 0, std::nullopt}), Value(DateTime{2024, 1, 2, 3, 0, 0, 0, std::nullopt}),
         true},
        {Value(DateTime{2024, 1, 2, 3, 0, 0, 1, std::nullopt}), Value(DateTime{2024, 1, 2, 3, 0, 0, 0, std::nullopt}),
         false},
        {Value(TimeSpan{5}), Value(TimeSpan{5}), true},
        {Value(TimeSpan{0}), 0, false},
        {Value(TypeTag::Int), Value(TypeTag::Int), true},
        {Value(TypeTag::Int), Value(TypeTag::Real), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a.repr() + " == " + c.b.repr());
        EXPECT_EQ(c.a.equals(c.b), c.equal);
        // The swapped call matters for mixed types, where each order may take a different branch.
        EXPECT_EQ(c.b.equals(c.a), c.equal);
    }
}

// The interpreter gives up on these with a recursion error; the walk must end, and a pair
// of containers met again is taken as equal.
TEST(ValueEquals, SelfReferencingContainersTerminate) {
    // Once each list holds itself, a is [1, a], b is [1, b] and c is [2, c]. Comparing a with b
    // finds the 1s equal and then meets the same pair again, which ends the walk as equal; a and c
    // already differ in their first item.
    Value a = L({1}), b = L({1}), c = L({2});
    a.as_list().items.push_back(a);
    b.as_list().items.push_back(b);
    c.as_list().items.push_back(c);
    EXPECT_TRUE(a.equals(a));
    EXPECT_TRUE(a.equals(b));
    EXPECT_FALSE(a.equals(c));
    for (Value *v : {&a, &b, &c}) v->as_list().items.clear();
}

TEST(ValueTruthy, AgreesWithTheInterpreter) {
    struct Case {
        Value in;
        bool truth;
    };
    // Emptiness and zero are what make a value false. A container counts by its size and not by
    // its items, so [0] and a dict with an empty key are true. NaN is true because it is not zero,
    // a negative span is true, and a date or a type has no false value among these cases.
    const Case cases[] = {
        {nullptr, false},
        {false, false},
        {true, true},
        {0, false},
        {-1, true},
        {0.0, false},
        {-0.0, false},
        {std::nan(""), true},
        {"", false},
        {" ", true},
        {Value(Bytes{}), false},
        {Value(Bytes{"\0"s}), true},
        {L({}), false},
        {L({0}), true},
        {T({}), false},
        {D({}), false},
        {D({{"", nullptr}}), true},
        {Value(TimeSpan{0}), false},
        {Value(TimeSpan{-1}), true},
        {Value(DateTime{}), true},
        {Value(TypeTag::NoneType), true},
    };
    for (const Case &c : cases) EXPECT_EQ(c.in.truthy(), c.truth) << c.in.repr();
}

// Reads the keys straight from `items`, so the tests compare the stored order and not the result
// of look-ups.
std::vector<std::string> dict_keys(const kiv::Dict &d) {
    std::vector<std::string> keys;
    for (const auto &kv : d.items) keys.push_back(kv.first);
    return keys;
}

TEST(ValueDict, OrderOfInsertReplaceErase) {
    kiv::Dict d;
    d.set("b", 1);
    d.set("a", 2);
    d.set("c", 3);
    d.set("b", 10);  // keeps its place
    EXPECT_EQ(dict_keys(d), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(d.find("b")->as_int(), 10);
    // The result tells whether an entry was removed, so the second call with the same key must
    // give false instead of failing.
    EXPECT_TRUE(d.erase("b"));
    EXPECT_FALSE(d.erase("b"));
    EXPECT_EQ(d.find("b"), nullptr);
    d.set("b", 4);  // back at the end after removal
    EXPECT_EQ(dict_keys(d), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_FALSE(d.contains(""));
    // The empty string is a key like others: absent until it is set, then found.
    d.set("", 5);
    EXPECT_TRUE(d.contains(""));
}

// A walk that a change interrupts after each entry goes on as the interpreter's walk of its entries:
// after the entry given last wherever it now is, else at the entry that followed it; new entries last.
TEST(ValueDict, CursorGoesOnAfterTheEntryGivenLast) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas below capture nothing. It gets
        // the key just given, so that a change happens at one chosen step of the walk.
        void (*change)(kiv::Dict &, const std::string &given);
        std::vector<std::string> walked;
    };
    const Case cases[] = {
        {"nothing", [](kiv::Dict &, const std::string &) {}, {"a", "b", "c", "d"}},
        {"an earlier entry removed",
         [](kiv::Dict &d, const std::string &k) {
             // Removing "a" moves "b" from position 1 to 0. A cursor that merely went on to
             // position 2 would reach "d" and skip "c".
             if (k == "b") d.erase("a");
         },
         {"a", "b", "c", "d"}},
        {"a later entry removed",
         [](kiv::Dict &d, const std::string &k) {
             if (k == "a") d.erase("c");
         },
         {"a", "b", "d"}},
        {"the entry itself removed",
         [](kiv::Dict &d, const std::string &k) {
             // With "b" gone, "c" slides into position 1, the place just visited, so the walk must
             // go on there and not one further.
             if (k == "b") d.erase("b");
         },
         {"a", "b", "c", "d"}},
        {"it and the next removed",
         [](kiv::Dict &d, const std::string &k) {
             // The entry that followed "b" is removed along with it, so the walk has to settle on
             // "d", the next one still present.
             if (k == "b") d.erase("b"), d.erase("c");
         },
         {"a", "b", "d"}},
        {"one added",
         [](kiv::Dict &d, const std::string &k) {
             if (k == "c") d.set("e", 5);
         },
         {"a", "b", "c", "d", "e"}},
        {"everything removed",
         [](kiv::Dict &d, const std::string &k) {
             // With no entries left, `next` must give an index that is not below the new size of
             // 0, which ends the loop.
             if (k == "b") d.clear();
         },
         {"a", "b"}},
    };
    for (const Case &c : cases) {
        kiv::Dict d;
        for (const char *k : {"a", "b", "c", "d"}) d.set(k, 1);
        kiv::DictCursor walk;
        std::vector<std::string> walked;
        // The limit of 10 exceeds the longest expected walk of 5 entries; it turns a cursor that
        // goes round in circles into a failed comparison instead of a hang.
        for (size_t i = walk.next(d); i < d.size() && walked.size() < 10; i = walk.next(d)) {
            // The key is copied because the change may erase the entry, which would leave a
            // reference to it dangling.
            std::string key = d.items[i].first;
            walked.push_back(key);
            // The cursor is told of the entry before the change runs, while index i still refers
            // to it.
            walk.took(d, i);
            c.change(d, key);
        }
        EXPECT_EQ(walked, c.walked) << c.name;
    }
}

// The index of a large dictionary lives with its items: a copy builds its own, a moved dictionary
// takes the items with their index, and each finds exactly its own keys.
TEST(ValueDict, IndexedDictionariesCopiedAndMovedFindTheirOwnKeys) {
    auto filled = [](const std::string &prefix, int n) {
        kiv::Dict d;
        for (int i = 0; i < n; ++i) {
            d.set(prefix + std::to_string(i), i);
            EXPECT_NE(d.find(prefix + std::to_string(i)), nullptr);  // builds and uses the index
        }
        return d;
    };
    // Checks both directions: the n keys with `prefix` give their own numbers, and the same
    // numbers under `other` give nothing. An ASSERT here leaves just the lambda, not the whole
    // test.
    auto finds_exactly = [](const kiv::Dict &d, const std::string &prefix, int n, const std::string &other) {
        for (int i = 0; i < n; ++i) {
            const Value *v = d.find(prefix + std::to_string(i));
            ASSERT_NE(v, nullptr) << prefix << i;
            EXPECT_EQ(v->as_int(), i);
            EXPECT_EQ(d.find(other + std::to_string(i)), nullptr) << other << i;
        }
    };
    kiv::Dict a = filled("a", 20), b = filled("b", 12);
    kiv::Dict copy(a);
    // The new key must show up in the copy alone; finding it through `a` would mean that the two
    // share items or an index.
    copy.set("only in the copy", 1);
    EXPECT_EQ(a.find("only in the copy"), nullptr);
    finds_exactly(copy, "a", 20, "b");

    // The target already has 12 keys and an index of its own. Both must be replaced, which is why
    // the check looks for the "b" keys as well.
    b = std::move(a);
    finds_exactly(b, "a", 20, "b");
    // `clear` brings the moved-from dictionary to a known empty state before it is filled again;
    // the later checks show that neither side sees the other's keys.
    a.clear();
    for (int i = 0; i < 30; ++i) a.set("c" + std::to_string(i), i);
    finds_exactly(a, "c", 30, "a");
    finds_exactly(b, "a", 20, "c");

    kiv::Dict moved(std::move(copy));
    finds_exactly(moved, "a", 20, "b");
    EXPECT_EQ(moved.find("only in the copy")->as_int(), 1);
}

// Sizes around the switch from a linear scan to the hash index, with mutations that move
// positions (erase) or empty the dictionary (clear).
TEST(ValueDict, LookupAcrossSizes) {
    for (int n : {0, 1, 7, 8, 9, 16, 17, 100, 5000}) {
        SCOPED_TRACE(n);
        kiv::Dict d;
        for (int i = 0; i < n; ++i) d.set("k" + std::to_string(i), i);
        ASSERT_EQ(d.size(), size_t(n));
        for (int i = 0; i < n; ++i) {
            const Value *v = d.find("k" + std::to_string(i));
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->as_int(), i);
        }
        EXPECT_EQ(d.find("k" + std::to_string(n)), nullptr);
        // "k" is the beginning of all the stored keys, so a comparison that stopped at the shorter
        // length would find one.
        EXPECT_EQ(d.find("k"), nullptr);
        // An empty dictionary has no entry n / 2, so the replacement below would add one instead.
        if (n == 0) continue;

        // Setting an existing key must replace the value in place: key number n / 2 still stands
        // at position n / 2 and the size is unchanged.
        d.set("k" + std::to_string(n / 2), -1);
        EXPECT_EQ(d.items[size_t(n / 2)].second.as_int(), -1);
        EXPECT_EQ(d.size(), size_t(n));

        // Erase every third key: later positions shift, lookups must follow.
        for (int i = 0; i < n; i += 3) EXPECT_TRUE(d.erase("k" + std::to_string(i)));
        for (int i = 0; i < n; ++i) {
            const Value *v = d.find("k" + std::to_string(i));
            if (i % 3 == 0) {
                EXPECT_EQ(v, nullptr) << i;
            } else {
                ASSERT_NE(v, nullptr) << i;
                // The entry set to -1 is among the erased ones when n / 2 is a multiple of 3. For
                // n = 9 it is key 4, which survives and must still give -1; for n = 7 it is key 3,
                // which is gone.
                EXPECT_EQ(v->as_int(), i == n / 2 ? -1 : i);
            }
        }

        d.set("after", 8);
        EXPECT_EQ(d.items.back().first, "after");
        EXPECT_EQ(d.find("after")->as_int(), 8);

        // Emptied and refilled to each size: the index must not keep the old keys' places. The
        // refill appends new keys with a lookup after each, so the index is built and kept in step.
        for (int m : {n, 9}) {
            d.clear();
            EXPECT_EQ(d.find("after"), nullptr);
            for (int i = 0; i < m; ++i) {
                // The dictionary has just been cleared and i does not repeat, so `append_new` is
                // given keys that are not there yet.
                d.append_new("r" + std::to_string(i), i);
                ASSERT_NE(d.find("r" + std::to_string(i)), nullptr) << m << " " << i;
            }
            // These calls hit existing keys, so the size must stay m; the negated values show that
            // the look-ups below see the replacements.
            for (int i = 0; i < m; ++i) d.set("r" + std::to_string(i), -i);
            ASSERT_EQ(d.size(), size_t(m));
            for (int i = 0; i < m; ++i) {
                const Value *v = d.find("r" + std::to_string(i));
                ASSERT_NE(v, nullptr) << m << " " << i;
                EXPECT_EQ(v->as_int(), -i);
            }
        }
    }
}

TEST(ValueDateTime, WallClockMicroseconds) {
    struct Case {
        DateTime in;
        int64_t us;
    };
    // The count starts at 0 on midnight of 1 January of year 1. The start of 1970 is 719162 days
    // later, and 719162 * 86400 s gives 62135596800 s.
    const Case cases[] = {
        {{1, 1, 1, 0, 0, 0, 0, std::nullopt}, 0LL},
        {{1, 1, 1, 0, 0, 0, 1, std::nullopt}, 1LL},
        {{1970, 1, 1, 0, 0, 0, 0, std::nullopt}, 62135596800000000LL},
        {{2000, 2, 29, 12, 0, 0, 0, std::nullopt}, 63087422400000000LL},
        {{2024, 1, 2, 3, 4, 5, 6, std::nullopt}, 63839761445000006LL},
        {{9999, 12, 31, 23, 59, 59, 999999, std::nullopt}, 315537897599999999LL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.in.wall_us(), c.us);
        EXPECT_EQ(DateTime::from_wall_us(c.us), c.in);
    }
    // The offset is stored beside the clock reading and does not shift it: `wall_us` gives back
    // the same number with an offset of -1 hour.
    const auto aware = DateTime::from_wall_us(62135596800000000LL, int64_t(-3600000000));
    EXPECT_EQ(aware.utcoffset_us, int64_t(-3600000000));
    EXPECT_EQ(aware.wall_us(), 62135596800000000LL);
}

// Every day of years 1..9999 maps to a valid date that comes strictly after the previous one.
TEST(ValueDateTime, EveryDayRoundTrips) {
    constexpr int64_t kDay = 86'400'000'000LL;
    // Whole days since the first date, so integer division by the length of a day gives the index
    // of the last one, 3652058.
    const int64_t last_day = DateTime{9999, 12, 31, 0, 0, 0, 0, std::nullopt}.wall_us() / kDay;
    DateTime prev = DateTime::from_wall_us(0);
    for (int64_t day = 1; day <= last_day; ++day) {
        // A fixed time of day is added so that a mistake in splitting the date from the time shows
        // up in the clock fields too.
        const int64_t us = day * kDay + 3'723'000'004LL;  // 01:02:03.000004
        const DateTime d = DateTime::from_wall_us(us);
        ASSERT_EQ(d.wall_us(), us);
        ASSERT_TRUE(d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31);
        // Tuples compare year first, then month, then day, so this also holds across the ends of
        // months and years, where the day falls back to 1.
        ASSERT_TRUE(std::tie(d.year, d.month, d.day) > std::tie(prev.year, prev.month, prev.day));
        // Packs the clock into one number: 1 * 10000 + 2 * 100 + 3 = 10203.
        ASSERT_EQ(d.hour * 10000 + d.minute * 100 + d.second, 10203);
        ASSERT_EQ(d.microsecond, 4);
        prev = d;
    }
    EXPECT_EQ(prev, (DateTime{9999, 12, 31, 1, 2, 3, 4, std::nullopt}));
}

}  // namespace

// The view stands on either side of a string, a literal, another view and a single character. A
// character must be joined as one character and not be taken as a number.
TEST(ValueText, TextViewJoinsWithEveryTextKind) {
    const std::string left = "ab";
    const TextView view("cd");
    EXPECT_EQ(left + view, "abcd");
    EXPECT_EQ(std::string("ab") + view, "abcd");
    EXPECT_EQ(view + left, "cdab");
    EXPECT_EQ("ab" + view, "abcd");
    EXPECT_EQ(view + "ef", "cdef");
    EXPECT_EQ(view + view, "cdcd");
    EXPECT_EQ('x' + view, "xcd");
    EXPECT_EQ(view + 'x', "cdx");
}

namespace {

/// Levels of native recursion, each with a frame of some size, until the guard refuses one.
int recurse(int depth) {
    // Constructed first on each level, so a refusal is thrown before this level goes deeper; the
    // guards of the outer levels are destroyed as the exception unwinds.
    kiv::RecursionGuard guard(" in a test");
    // `volatile` makes the compiler carry out the accesses to the array, so that a level really
    // uses stack space.
    volatile char frame[2048];
    frame[0] = char(depth);
    // Reading the frame after the inner call keeps that call from being a tail call, which could
    // be turned into a loop without stack growth. The limit of 1000000 gives the function an end;
    // at 2 KiB a level it would need about 2 GB of stack, so the guard has to act long before.
    return depth > 1000000 ? 0 : recurse(depth + 1) + frame[0];
}

void *refused_in_thread(void *answer) {
    // The exception must be caught inside the thread, as one that left the start function would
    // end the process.
    try {
        recurse(0);
    } catch (const kiv::RecursionLimit &) {
        *static_cast<bool *>(answer) = true;
    }
    return nullptr;
}

}  // namespace

// The guard's own count allows far more levels than a small stack holds: the native stack left is
// the bound that ends the recursion, in a thread of any stack size.
TEST(RecursionGuard, RefusesBeforeASmallThreadStackRunsOut) {
    // At 2048 bytes or more per level, 128 KiB has room for fewer than 64 levels and 512 KiB for
    // fewer than 256.
    for (size_t kib : {128, 256, 512}) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kib * 1024);
        bool refused = false;
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, &attr, refused_in_thread, &refused), 0);
        // `refused` lives on this stack and is written by the thread, so the join must come before
        // it is read or goes out of scope.
        pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_TRUE(refused) << kib << " KiB";
    }
}
