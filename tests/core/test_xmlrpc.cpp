// The XML-RPC codec: round trips of every type, the forms peers rely on, and refusal of hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "rpc/xmlrpc.h"

using namespace kiv;
using namespace kiv::rpc;

namespace {

// Keys are stored in the order given, and the values may be dicts or lists themselves, which is
// how the nested cases are built.
Value dict_of(std::initializer_list<std::pair<const char *, Value>> items) {
    Value d = Value::dict();
    for (auto &[k, v] : items) d.as_dict().set(k, v);
    return d;
}

// Goes through a whole response document, not a bare value, so the envelope is tested along with
// each type. A fault would fail the check here.
Value round_trip(const Value &v) {
    std::string out;
    encode_response(out, v);
    Response r = parse_response(out);
    EXPECT_FALSE(r.fault);
    return r.value;
}

// The text must bring its own <value> element, since only the envelope around it is added. This
// lets the refusal cases put a malformed value in an otherwise good call.
std::string call_doc(std::string_view value_xml) {
    return "<?xml version='1.0'?><methodCall><methodName>m</methodName><params><param>" + std::string(value_xml) +
           "</param></params></methodCall>";
}

}  // namespace

TEST(XmlRpc, RoundTripEveryType) {
    // The microseconds are zero because the wire form drops them; any other number would not come
    // back equal.
    DateTime when{2024, 1, 31, 10, 20, 30, 0, std::nullopt};
    Value nested =
        dict_of({{"a", Value::list({1, "x", Value()})}, {"b", dict_of({{"c", 2.5}})}, {"empty", Value::list()}});
    // The integers sit on and beyond the 32-bit limits, where the wire form changes from int to
    // i8. The short bytes are given their length, 10, because the NUL at the front would otherwise
    // end the text at once. The 200 bytes become 268 base64 characters, long enough to be split
    // over lines and joined again.
    std::vector<std::pair<const char *, Value>> cases = {
        {"none", Value()},
        {"true", Value(true)},
        {"false", Value(false)},
        {"int", Value(42)},
        {"int32 max", Value(int64_t(INT32_MAX))},
        {"int32 min", Value(int64_t(INT32_MIN))},
        {"beyond 32 bits", Value(int64_t(1) << 40)},
        {"int64 min", Value(INT64_MIN)},
        {"real", Value(0.1)},
        {"text with markup", Value("a<b>&c\"d'")},
        {"text with CR and tabs", Value("l1\r\nl2\tend")},
        {"unicode text", Value("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80")},
        {"empty text", Value("")},
        {"date-time", Value(when)},
        {"bytes", Value(Bytes{std::string("\0\xFF\x01 binary", 10)})},
        {"long bytes wraps lines", Value(Bytes{std::string(200, 'z')})},
        {"nested", nested},
        {"struct with empty key", dict_of({{"", 1}})},
    };
    for (auto &[what, v] : cases) {
        SCOPED_TRACE(what);
        Value back = round_trip(v);
        // The kind is checked apart from the value, so a value that returns as another type but
        // compares equal does not pass.
        EXPECT_EQ(back.kind(), v.kind());
        EXPECT_TRUE(back.equals(v)) << back.repr() << " != " << v.repr();
    }
}

TEST(XmlRpc, WireFormsThatPeersRead) {
    struct Case {
        const char *what;
        Value v;
        const char *expected;
    };
    // 5000000000 is above 2147483647 and -2147483649 is one below the smallest 32-bit integer, so
    // both go out as i8. The time span is 86400 + 3600 + 60 + 1 = 90061 seconds and one
    // microsecond, hence "1 day, 1:01:01.000001". A surrogate's three bytes become one replacement
    // character, while a cut sequence of two bytes becomes two. The literal after \x01 is split
    // because a following b would be read as part of the hex escape.
    std::vector<Case> cases = {
        {"nil", Value(), "<value><nil/></value>"},
        {"small int", Value(7), "<value><int>7</int></value>"},
        {"large int as i8", Value(int64_t(5000000000)), "<value><i8>5000000000</i8></value>"},
        {"negative large int", Value(int64_t(-2147483649LL)), "<value><i8>-2147483649</i8></value>"},
        {"boolean", Value(true), "<value><boolean>1</boolean></value>"},
        {"double uses shortest form", Value(1e22), "<value><double>1e+22</double></value>"},
        {"date-time drops microseconds", Value(DateTime{2024, 2, 3, 4, 5, 6, 789, std::nullopt}),
         "<value><dateTime.iso8601>20240203T04:05:06</dateTime.iso8601></value>"},
        {"time span as its text", Value(TimeSpan{90061000001}),
         "<value><string>1 day, 1:01:01.000001</string></value>"},
        {"control character replaced",
         Value(std::string("a\x01"
                           "b")),
         "<value><string>a\xEF\xBF\xBD"
         "b</string></value>"},
        {"invalid UTF-8 replaced", Value(std::string("a\xC3(")), "<value><string>a\xEF\xBF\xBD(</string></value>"},
        {"surrogate replaced once", Value(std::string("\xED\xA0\x80")), "<value><string>\xEF\xBF\xBD</string></value>"},
        {"U+FFFE and U+FFFF replaced once each", Value(std::string("x\xEF\xBF\xBE\xEF\xBF\xBFy")),
         "<value><string>x\xEF\xBF\xBD\xEF\xBF\xBDy</string></value>"},
        {"a cut sequence replaced per byte", Value(std::string("\xEF\xBF")),
         "<value><string>\xEF\xBF\xBD\xEF\xBF\xBD</string></value>"},
        {"CR kept as a reference", Value("a\rb"), "<value><string>a&#13;b</string></value>"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        // encode_value appends the bare element with no declaration or line end, so the output can
        // be compared as a whole.
        encode_value(out, c.v);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(XmlRpc, WireTextIsWhatAPeerReadsBackAsTextAndAsMemberName) {
    // The texts mix what must pass unchanged with what must be replaced. Lengths are given where a
    // NUL is inside the text (6 bytes) or control characters are counted exactly (4 bytes). The
    // bytes F4 90 80 80 would encode 0x110000, one past the last Unicode code point, so they are
    // not valid UTF-8.
    const std::vector<std::string> texts = {
        "plain",
        "a<b>&c",
        "l1\r\nl2\tend",
        std::string("a\x01"
                    "b\x1F",
                    4),
        std::string("nul\0in", 6),
        "a\xC3(",
        "\xED\xA0\x80",
        "x\xEF\xBF\xBE\xEF\xBF\xBFy",
        "\xEF\xBF",
        "\xF4\x90\x80\x80",
        "h\xC3\xA9 \xF0\x9F\x98\x80",
        "\xEF\xBF\xBD already",
    };
    for (const std::string &t : texts) {
        SCOPED_TRACE(Value(t).repr());
        std::string wire = wire_text(t);
        // wire_text has to foretell exactly what the peer decodes, so its result is held against a
        // real trip of the unprepared text.
        EXPECT_TRUE(round_trip(Value(t)).equals(Value(wire)));
        Value keyed = Value::dict();
        // Member names are written by the encoder too, so the same text is sent as a key, which
        // must come back in the same form as it does as a value.
        keyed.as_dict().set(t, Value(1));
        Value back = round_trip(keyed);
        ASSERT_EQ(back.as_dict().items.size(), 1u);
        EXPECT_EQ(back.as_dict().items[0].first, wire);
        // Applying it twice changes nothing: a replacement character already in the text is
        // ordinary text and stays.
        EXPECT_EQ(wire_text(wire), wire);
    }
}

TEST(XmlRpc, ParsesCallsAsPeersWriteThem) {
    // The document has line breaks between elements, a nil with a namespace prefix, i4 in place of
    // int, and an array whose data element is empty. The prefix is ignored for the type, and the
    // white space between elements adds no parameters.
    Call c = parse_call(
        "<?xml version='1.0'?>\n<methodCall>\n<methodName>register_client</methodName>\n<params>\n"
        "<param><value><string>h1</string></value></param>\n<param><value>42</value></param>\n"
        "<param><value><ex:nil xmlns:ex='http://ws.apache.org/xmlrpc/namespaces/extensions'/></value></param>\n"
        "<param><value><i4>-3</i4></value></param>\n"
        "<param><value><struct><member><name>k</name><value><array><data/></array></value></member></struct></value></"
        "param>\n"
        "</params>\n</methodCall>\n");
    EXPECT_EQ(c.method, "register_client");
    ASSERT_EQ(c.params.size(), 5u);
    EXPECT_EQ(c.params[0].as_text(), "h1");
    EXPECT_EQ(c.params[1].as_text(), "42");  // an untyped value is a string
    EXPECT_TRUE(c.params[2].is_none());
    EXPECT_EQ(c.params[3].as_int(), -3);
    EXPECT_TRUE(c.params[4].as_dict().find("k")->is_list());

    // A call may leave out the params element altogether, which reads as an empty list of
    // parameters.
    Call bare = parse_call("<methodCall><methodName>test_connection</methodName></methodCall>");
    EXPECT_EQ(bare.method, "test_connection");
    EXPECT_TRUE(bare.params.empty());

    std::string out;
    // Here the document comes from the encoder, so both halves of the codec are held to the same
    // envelope.
    encode_call(out, "stop_client", {Value("h"), Value("1")});
    Call back = parse_call(out);
    EXPECT_EQ(back.method, "stop_client");
    ASSERT_EQ(back.params.size(), 2u);
    EXPECT_EQ(back.params[1].as_text(), "1");
}

TEST(XmlRpc, FaultsRoundTrip) {
    std::string out;
    // The message holds < and &, which must be escaped on the way out and restored on the way in
    // for the text to match.
    encode_fault(out, 111, "In process 1 on h: <bad> & more");
    Response r = parse_response(out);
    ASSERT_TRUE(r.fault);
    EXPECT_EQ(r.fault->code, 111);
    EXPECT_EQ(r.fault->message, "In process 1 on h: <bad> & more");
}

TEST(XmlRpc, RefusesHostileAndMalformedDocuments) {
    // The hundred arrays are opened and closed in balance, so the document is well formed and its
    // depth is the sole ground for refusal.
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "<value><array><data>";
    deep += "<value>x</value>";
    for (int i = 0; i < 100; ++i) deep += "</data></array></value>";
    struct Case {
        const char *what;
        std::string doc;
        const char *error_part;
    };
    // Each document is paired with a part of the message expected for it, so a refusal for some
    // other reason does not count. 9223372036854775808 is one more than the largest 64-bit
    // integer, and 20241301 has a month 13. The entity cases are stopped at the document type
    // declaration, before any entity is expanded or any outside file is named as a source.
    std::vector<Case> cases = {
        {"document type declaration",
         "<?xml version='1.0'?><!DOCTYPE methodCall [<!ELEMENT methodCall "
         "ANY>]><methodCall><methodName>m</methodName></methodCall>",
         "document type"},
        {"entity expansion attack",
         "<?xml version='1.0'?><!DOCTYPE x [<!ENTITY a 'aaaaaaaa'><!ENTITY b '&a;&a;&a;&a;'>]>"
         "<methodCall><methodName>&b;</methodName></methodCall>",
         "document type"},
        {"external entity",
         "<!DOCTYPE x SYSTEM 'file:///etc/passwd'><methodCall><methodName>m</methodName></methodCall>",
         "document type"},
        {"undefined entity reference", "<methodCall><methodName>&xxe;</methodName></methodCall>", "malformed"},
        {"nesting beyond the cap", call_doc(deep), "nesting too deep"},
        {"truncated", "<methodCall><methodName>m</methodName><params>", "malformed"},
        {"not XML", "hello", "malformed"},
        {"empty body", "", "malformed"},
        {"wrong root", "<methodResponse><params/></methodResponse>", "unexpected root"},
        {"no method name", "<methodCall><params/></methodCall>", "methodName missing"},
        {"unknown type", call_doc("<value><complex>1</complex></value>"), "unknown element"},
        {"element out of place", call_doc("<value><member/></value>"), "not allowed"},
        {"two values in one", call_doc("<value><int>1</int><int>2</int></value>"), "more than one value"},
        {"bad boolean", call_doc("<value><boolean>yes</boolean></value>"), "bad boolean"},
        {"bad integer", call_doc("<value><int>12a</int></value>"), "bad integer"},
        {"integer beyond 64 bits", call_doc("<value><i8>9223372036854775808</i8></value>"), "out of range"},
        {"bad double", call_doc("<value><double>1.2.3</double></value>"), "bad double"},
        {"bad date", call_doc("<value><dateTime.iso8601>20241301T00:00:00</dateTime.iso8601></value>"), "dateTime"},
        {"member without name", call_doc("<value><struct><member><value>1</value></member></struct></value>"),
         "member without"},
        {"invalid UTF-8", std::string("<methodCall><methodName>\xC3(</methodName></methodCall>"), "malformed"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse_call(c.doc);
            // Notes the failure and goes on, so one accepted document does not hide the results of
            // those after it. An exception other than ParseError is not caught here and fails the
            // test.
            ADD_FAILURE() << "accepted";
        } catch (const ParseError &e) {
            EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
        }
    }
    // The document is well formed, so it is the limits passed here that refuse it, which shows
    // that the caller's own limits are applied.
    EXPECT_THROW(parse_call(call_doc("<value>x</value>"), Limits{10, 64}), ParseError);
    // A response carries a single value, so a second param is an error and not something to skip.
    EXPECT_THROW(parse_response("<methodResponse><params><param><value>1</value></param><param><value>2</value>"
                                "</param></params></methodResponse>"),
                 ParseError);
    // A fault whose struct has neither code nor message is refused instead of being read as a
    // fault with blank fields.
    EXPECT_THROW(parse_response("<methodResponse><fault><value><struct></struct></value></fault></methodResponse>"),
                 ParseError);
}

TEST(XmlRpc, DeepValuesEncodeWithoutRecursion) {
    Value v = Value::list();
    // A copy of a list or dict value shares its contents, so what is added through inner also
    // grows v. The loop depends on this: v stays the outermost value while inner moves one level
    // down each time.
    Value inner = v;
    for (int i = 0; i < 200000; ++i) {
        // Even steps add a dict and odd steps a list, so the encoder has to go down through both
        // kinds in turn. At 200000 levels, a function calling itself once per level would be
        // likely to use up the stack.
        Value next = i % 2 ? Value::list() : dict_of({});
        if (inner.is_list()) inner.as_list().items.push_back(next);
        else inner.as_dict().set("k", next);
        inner = next;
    }
    std::string out;
    encode_response(out, v);
    // At least ten bytes per level proves that the full depth was written and not cut short.
    EXPECT_GT(out.size(), 200000u * 10);
    EXPECT_THROW(parse_response(out), ParseError);  // over the nesting cap on the way back
}

// Numbers in the forms the interpreter's int() and float() take, and no others: a hexadecimal
// double (which the C library would read as 16) is refused, not taken as some number.
TEST(XmlRpc, NumbersInTheInterpretersDecimalFormsOnly) {
    struct Case {
        const char *xml;
        std::optional<double> value;  // nullopt: refused
    };
    // An underscore is taken only between two digits, so 1_000 is 1000 and 1_0.2_5 is 10.25, while
    // _1, 1_, 1__0 and 1_.5 are refused. White space around the number, a plus sign and leading
    // zeros are allowed. A double may lack digits on one side of the point but not on both, and an
    // exponent needs digits.
    std::vector<Case> cases = {
        {"<int> 42 </int>", 42},
        {"<int>+7</int>", 7},
        {"<i4>-0</i4>", 0},
        {"<int>1_000</int>", 1000},
        {"<int>007</int>", 7},
        {"<int>0x10</int>", std::nullopt},
        {"<int>1__0</int>", std::nullopt},
        {"<int>_1</int>", std::nullopt},
        {"<int>1_</int>", std::nullopt},
        {"<int>1e3</int>", std::nullopt},
        {"<int></int>", std::nullopt},
        {"<double>1.5</double>", 1.5},
        {"<double> -2.5e-3\n</double>", -2.5e-3},
        {"<double>.5</double>", 0.5},
        {"<double>5.</double>", 5},
        {"<double>1_0.2_5</double>", 10.25},
        {"<double>1E2</double>", 100},
        {"<double>0x10</double>", std::nullopt},
        {"<double>0x1p3</double>", std::nullopt},
        {"<double>1e</double>", std::nullopt},
        {"<double>.</double>", std::nullopt},
        {"<double>1_.5</double>", std::nullopt},
        {"<double>infinity(1)</double>", std::nullopt},
        {"<double>nan(0x1)</double>", std::nullopt},
        {"<double>1.5f</double>", std::nullopt},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.xml);
        std::string doc = call_doc(std::string("<value>") + c.xml + "</value>");
        if (!c.value) {
            EXPECT_THROW(parse_call(doc), ParseError);
            continue;
        }
        Value v = parse_call(doc).params.at(0);
        // Integers are widened to double so that one expected column serves both types; the values
        // here are small enough for that to be exact.
        EXPECT_DOUBLE_EQ(v.is_int() ? double(v.as_int()) : v.as_real(), *c.value);
    }
    // These stand apart from the table because NaN is unequal even to itself, so it could not be
    // checked against an expected number. Case and sign vary to show that neither matters.
    for (const char *special : {"inf", "-Infinity", "NaN", "+nan"}) {
        SCOPED_TRACE(special);
        double d =
            parse_call(call_doc(std::string("<value><double>") + special + "</double></value>")).params.at(0).as_real();
        EXPECT_TRUE(std::isinf(d) || std::isnan(d));
    }
}

// Room expected ahead is made when the text lacks it, and room already there never moves the
// text: a helper may be making the pages of that very buffer.
TEST(XmlRpc, AWriterMakesRoomOnlyWhenTheTextLacksIt) {
    std::string out;
    // Gives the text room well beyond what "head" needs, so the first expect below has nothing to
    // add.
    out.reserve(4096);
    Writer w(out);
    w.text("head");
    const char *before = out.data();
    // Asks for exactly the room that is left, the largest request that must not reallocate. The
    // unchanged data pointer proves that the text stayed where it was.
    w.expect(w.room());
    EXPECT_EQ(out.data(), before);
    const size_t size = out.size();
    // One request beyond the room at hand, which has to grow the buffer. Growing may move the
    // text, so the next checks look at capacity and content, not at the old pointer.
    w.expect(w.room() + 1000);
    EXPECT_GE(out.capacity() - size, 4096u - size + 1000);
    EXPECT_EQ(out.substr(0, size), "<value><string>head</string></value>\n");
    w.expect(size_t(-1) / 2);  // room that cannot be had is no error
    w.text("tail");
    // Text written after the refused request follows the first without a gap, so the attempt left
    // the buffer and the writer usable.
    EXPECT_EQ(out, "<value><string>head</string></value>\n<value><string>tail</string></value>\n");
}
