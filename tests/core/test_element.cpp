// The element core without Python: field order, the walk into the pretty and compact writers,
// log slices and the depth cap.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <fstream>

#include "element/element.h"
#include "elements/infra.h"
#include "elements/toplevel/kivreport_top.h"
#include "log/trace.h"
#include "value/clock.h"
#include "value/texts.h"
#include "xml/writer.h"

using namespace kiv;

namespace {

Ref<Element> make(const char *tag) {
    Ref<Element> e(new Element());
    e->set(sym::tag, Value(tag));
    return e;
}

std::string pretty(Element &e) {
    xml::Output out;
    xml::PrettyWriter w(out);
    e.generate_dom(w);
    return out.take();
}

}  // namespace

TEST(Element, FieldsKeepFirstAssignmentOrder) {
    Ref<Element> e = make("t");
    Sym a = intern("a"), b = intern("b"), c = intern("c");
    e->set(a, Value(1));
    e->set(b, Value(2));
    e->set(c, Value(3));
    e->set(a, Value(10));
    e->erase(b);
    e->set(b, Value(20));
    std::vector<Sym> names;
    e->child_names(names);
    EXPECT_EQ(names, (std::vector<Sym>{a, c, b}));
    EXPECT_EQ(pretty(*e), "<?xml version=\"1.0\" ?>\n<t>\n  <a>10</a>\n  <c>3</c>\n  <b>20</b>\n</t>\n");
}

TEST(Element, WritersEscapeAndCleanTexts) {
    Ref<Element> e = make("t");
    Ref<Dict> attrs(new Dict());
    attrs->set("q", Value("a\"b<c>&\n\x01"));
    e->set(sym::attrs, Value(attrs));
    e->set(intern("x"), Value("1 < 2 \"q\" \r\n bad\xff"));
    e->set(intern("empty"), Value(""));
    EXPECT_EQ(pretty(*e), "<?xml version=\"1.0\" ?>\n<t q=\"a&quot;b&lt;c&gt;&amp;\n\xEF\xBF\xBD\">\n"
                          "  <x>1 &lt; 2 &quot;q&quot; \n bad\xEF\xBF\xBD</x>\n  <empty/>\n</t>\n");
    xml::Output out;
    xml::CompactWriter w(out);
    e->generate_dom(w);
    EXPECT_EQ(
        out.take(),
        "<t q=\"a&quot;b&lt;c&gt;&amp;&#10;\xEF\xBF\xBD\"><x>1 &lt; 2 \"q\" \r\n bad\xEF\xBF\xBD</x><empty /></t>");
}

TEST(Element, ParentNamedInChildrenIsWrittenFromTheLink) {
    Ref<Element> parent = make("up");
    Ref<Element> e = make("t");
    e->set(intern("x"), Value(1));
    e->set(sym::children, Value::list({Value("_parent"), Value("x")}));
    EXPECT_EQ(pretty(*e), "<?xml version=\"1.0\" ?>\n<t>\n  <x>1</x>\n</t>\n");
    e->set_parent(parent.get());
    EXPECT_EQ(pretty(*e), "<?xml version=\"1.0\" ?>\n<t>\n  <up/>\n  <x>1</x>\n</t>\n");
}

TEST(Element, DeepTreesAreRefusedNotOverflowed) {
    Ref<Element> root = make("r");
    Element *cur = root.get();
    std::vector<Ref<Element>> chain;
    for (int i = 0; i < kMaxElementDepth + 10; ++i) {
        Ref<Element> next = make("n");
        cur->set(intern("child"), element_value(next.get()));
        cur = next.get();
        chain.push_back(next);
    }
    xml::NullSink sink;
    EXPECT_THROW(root->generate_dom(sink), ElementError);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->erase(intern("child"));
    root->erase(intern("child"));
}

TEST(Element, LogSliceFollowsDecisionOnUnreadableSizes) {
    std::string path = ::testing::TempDir() + "kiv_slice.log";
    { std::ofstream(path) << std::string(1000, 'x'); }
    Ref<Element> e = make("section");
    Ref<LogFile> lf(new LogFile());
    e->set(sym::logfile, element_value(lf.get()));
    e->start_logfile(path);
    EXPECT_EQ(lf->get(sym::attrs).as_dict().find("begin")->as_int(), 1000);
    std::remove(path.c_str());
    e->stop_logfile();
    EXPECT_EQ(lf->get(sym::attrs).as_dict().find("size")->as_int(), -1);
}

TEST(Element, ReportRootWritesNamespaceAttributesInOrder) {
    Ref<KivReport> r(new KivReport());
    std::string text = r->pretty_xml();
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" ?>\n<kivreport xmlns=\"http://", 0), 0u);
    EXPECT_NE(text.find("xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:schemaLocation="),
              std::string::npos);
}

TEST(Element, ReportRootRefusesASuiteThatIsNotAnElement) {
    Ref<KivReport> r(new KivReport());
    for (Value suite : {Value(), Value("suite"), Value::dict()}) {
        r->set(sym::testsuite, suite);
        xml::Output out;
        xml::CompactWriter w(out);
        try {
            r->generate_dom(w);
            ADD_FAILURE() << "a root holding " << suite.type_name() << " wrote a document";
        } catch (const ElementError &e) {
            EXPECT_EQ(e.kind(), ElementError::Kind::Type);
            EXPECT_NE(std::string(e.what()).find(suite.type_name()), std::string::npos);
        }
        EXPECT_EQ(out.take(), "");  // nothing written before the refusal
    }
}

TEST(Trace, SecretKeysAndRedaction) {
    for (const char *k :
         {"password", "db_passwd", "apiToken", "client-secret", "credentials", "ssh_key", "APIKEY", "api_key",
          "PassWord", "PASSWORD", "user_pwd", "dbPwd", "PassPhrase", "APIToken", "myApiKeys"})
        EXPECT_TRUE(log::is_secret_key(k)) << k;
    for (const char *k : {"monkey", "keyboard", "tcid", "", "hotkey", "tokenizer", "passwordless", "pwdx", "Passes",
                          "pass_wd", "PASS", "Wd"})
        EXPECT_FALSE(log::is_secret_key(k)) << k;
    Ref<Dict> d(new Dict());
    d->set("pid", Value("1"));
    d->set("token", Value("t"));
    EXPECT_EQ(log::redacted_repr(Value::tuple({Value(d)})), "({'pid': '1', 'token': ***},)");
    // A name/value record hides its value when its name is secret-named, wherever it sits.
    auto record = [](const char *name) {
        Value r = Value::dict();
        r.as_dict().set("name", name);
        r.as_dict().set("value", "v4lue");
        return r;
    };
    EXPECT_EQ(log::redacted_repr(Value::list({record("db Password")})), "[{'name': 'db Password', 'value': ***}]");
    EXPECT_EQ(log::redacted_repr(record("owner")), "{'name': 'owner', 'value': 'v4lue'}");
}

TEST(Trace, WhatTheWalkHidesIsHiddenWhereverAnErrorQuotesIt) {
    Value record = Value::dict();
    record.as_dict().set("name", "token");
    record.as_dict().set("value", "rec0rd");
    Value inner = Value::dict();
    inner.as_dict().set("Password", Value::list({Value("l1st"), Value(int64_t(98765))}));
    inner.as_dict().set("user", "pl4in");
    Value request = Value::tuple({inner, Value::list({Value("--apikey"), Value("0pt"), Value("0th")}), record});
    std::vector<std::string> secrets;
    log::secret_values(request, secrets);
    std::sort(secrets.begin(), secrets.end());
    EXPECT_EQ(secrets, (std::vector<std::string>{"0pt", "98765", "l1st", "rec0rd"}));
    EXPECT_EQ(log::redacted_text("got {'x': 'l1st'} and 98765, 0pt0pt, pl4in; --token t", secrets),
              "got {'x': '***'} and ***, ******, pl4in; --token ***");
    EXPECT_EQ(log::redacted_text("ab and a", {"ab", ""}), "ab and a");  // too short to hide
}

TEST(Trace, AddressesAndOptionsInTextsAreHidden) {
    const std::pair<const char *, const char *> cases[] = {
        {"http://admin:Pa55-W0rd@host", "http://***@host"},
        // A user name without a password is no secret.
        {"see https://u@h.example/p?q=1 and ftp://a:b@c", "see https://u@h.example/p?q=1 and ftp://***@c"},
        {"http://host/path@x", "http://host/path@x"},  // an @ past the authority is no user part
        {"mailto:a@b", "mailto:a@b"},
        {"--password S3cret --name x", "--password *** --name x"},
        {"-v --token=T0k -x", "-v --token=*** -x"},
        {"--api-key 'a b' --secret \"c d\"", "--api-key *** --secret ***"},
        {"--password", "--password"},
        {"--keyboard us --passwords  p1", "--keyboard us --passwords  ***"},
        {"a-password x", "a-password x"},  // not an option: the dash is inside a word
        {"2024-01-02 -5 --x", "2024-01-02 -5 --x"},
        {"run --apikey K1 --APIKEY=K2 -PassWord 'K 3'", "run --apikey *** --APIKEY=*** -PassWord ***"},
        {"PASSWORD=p1 db.token='t 2' x?api_key=k3&y=1 pwd=", "PASSWORD=*** db.token=*** x?api_key=*** pwd="},
        {"monkey=banana hotkey=F5 a=b key =x", "monkey=banana hotkey=F5 a=b key =x"},
        {"//user:pw@host/x and '//u@h' url=//a:b@c", "//***@host/x and '//u@h' url=//***@c"},
        {"/tmp//a@b //host/p@x 1://u:p@h", "/tmp//a@b //host/p@x 1://***@h"},
        {"", ""},
        // A value is hidden whole: quotes inside it, a quoted part with blanks, a shell's escape.
        {"--token=ab'cdX next", "--token=*** next"},
        {"--token=ab'cd X' next", "--token=*** next"},
        {"PASSWORD=it's x", "PASSWORD=*** x"},
        {"--secret a\\ b c", "--secret *** c"},
        {"http://user:it'sX@host/p", "http://***@host/p"},
        {"\"http://user:it'sX@host\"", "\"http://***@host\""},
        // ... up to the end of the quoted text the option sits in, in a representation too.
        {"[\"--token=ab'cdX\", 'next']", "[\"--token=***\", 'next']"},
        {"['--token=abc', 'next']", "['--token=***', 'next']"},
        {"['run --token abc', 'next']", "['run --token ***', 'next']"},
        {"('--secret \\'a b\\' c',)", "('--secret *** c',)"},
        {"`--token X` y", "`--token ***` y"},
        // An option starts wherever a word may.
        {"OPTS=--password X y", "OPTS=--password *** y"},
        {"run;--token X y", "run;--token *** y"},
        {"key:--token X y", "key:--token *** y"},
        {"sh -c {--token X y", "sh -c {--token *** y"},
        {"a|--apikey X y", "a|--apikey *** y"},
        {"a&&--apikey X y", "a&&--apikey *** y"},
        {"'a\\n--token X'", "'a\\n--token ***'"},
        // A value after a line break or a shell's continuation, raw or as a representation writes it.
        {"--password\nX y", "--password\n*** y"},
        {"--password \\\n  X y", "--password \\\n  *** y"},
        {"'--password\\nX'", "'--password\\n***'"},
        {"'--password \\\\\\nX'", "'--password \\\\\\n***'"},
        // A flag before another option has no value: the option is never taken as it.
        {"--ask-password --token X", "--ask-password --token ***"},
        {"--password --name x", "--password --name x"},
        {"--password -5 x", "--password *** x"},
        // A quote before the option or assignment: the value still runs to its end, and a quoted
        // value inside a quoted text is hidden whole.
        {"'--password ab'X y", "'--password *** y"},
        {"'PASSWORD='ab cd'", "'PASSWORD=***"},
        {"share the task id '--token 'X y''; later", "share the task id '--token ***'; later"},
        {"Refused a call of method \"--token \"X y\"\"", "Refused a call of method \"--token ***\""},
        {"['--password ', 'x']", "['--password ', 'x']"},  // the quote that closes the text: no value
        // A user part holding a backslash; a user name alone is no secret.
        {"http://CORP\\jdoe:X@proxy:8080/p", "http://***@proxy:8080/p"},
        {"'http://CORP\\\\jdoe:X@proxy'", "'http://***@proxy'"},
        {"ssh://git@hub.example/x", "ssh://git@hub.example/x"},
        // Secret-named keys in a dictionary's representation and in JSON, at any escaping depth.
        {"{'password': 'a b', 'user': 'me'}", "{'password': ***, 'user': 'me'}"},
        {"{\"token\": \"a\\\"b\", \"n\": 1}", "{\"token\": ***, \"n\": 1}"},
        {"{'ApiKey': 12345, 'pwd': b'x y'}", "{'ApiKey': ***, 'pwd': ***}"},
        {"\"{\\'password\\': \\'a b\\'}\"", "\"{\\'password\\': ***}\""},
        // A value that opens with a bracket is hidden to its matching bracket, quotes honoured.
        {"{'credentials': {'user': 'bob', 'pass': 'SEKRIT-1'}}", "{'credentials': ***}"},
        {"{'tokens': ['old', 'SEKRIT-2'], 'n': 1}", "{'tokens': ***, 'n': 1}"},
        {R"({"credentials": {"user": "bob", "pass": "S-3"}, "n": [1]})", R"({"credentials": ***, "n": [1]})"},
        {R"({'password': ('a)b', "c']"), 'n': 1})", "{'password': ***, 'n': 1}"},
        {R"('{"token": ["a]\\"b", "c"], "n": 1}')", R"('{"token": ***, "n": 1}')"},
        {"{'password': {'a': [1, {'b': '}'}]", "{'password': ***"},
        // A quoted value ends at its closing quote, with the escapes of its own depth.
        {R"('{"password": "ab\\"S3CRET1 x"}')", R"('{"password": ***}')"},
        {R"({'X_Apikey': "A B'C", 'user': 'me'})", "{'X_Apikey': ***, 'user': 'me'}"},
        {R"('{\'password\': \'ab\\\'X y"\', \'user\': \'me\'}')", R"('{\'password\': ***, \'user\': \'me\'}')"},
        // A record whose name is secret-named, in a list of records too.
        {"[{'name': 'build', 'value': '1'}, {'name': 'DB_Password', 'value': 'a b'}]",
         "[{'name': 'build', 'value': '1'}, {'name': 'DB_Password', 'value': ***}]"},
        {"{\"name\": \"token\", \"value\": \"x\"} {'value': 'y'}",
         "{\"name\": \"token\", \"value\": ***} {'value': 'y'}"},
        {"{'value': 'x y', 'name': 'token'} {'value': 'z', 'name': 'tokenizer'}",
         "{'value': ***, 'name': 'token'} {'value': 'z', 'name': 'tokenizer'}"},
        // ... and in a representation of a record's representation.
        {R"('{\'name\': \'credential\', \'value\': \'ab"X y\'}')", R"('{\'name\': \'credential\', \'value\': ***}')"},
        {R"('{\'value\': \'ab"X y\', \'name\': \'token\'}')", R"('{\'value\': ***, \'name\': \'token\'}')"},
        // An Authorization header's credentials; the scheme stays.
        {"Authorization: Bearer ey.J0 next", "Authorization: Bearer *** next"},
        {"proxy-authorization: Basic dXNlcg==", "proxy-authorization: Basic ***"},
        {"Authorization: s3cr3t", "Authorization: ***"},
        // A secret-named key with blanks around the sign; not an error class, a comparison, `key =x`.
        {"key = x1 and api_key: x2 and token= x3", "key = *** and api_key: *** and token= ***"},
        {"KeyError: 'x' TokenError: y", "KeyError: 'x' TokenError: y"},
        {"key == x key != y key =x key:x", "key == x key != y key =x key:x"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(log::redacted_text(in), out) << in;
    EXPECT_TRUE(log::is_secret_option("--password"));
    EXPECT_TRUE(log::is_secret_option("-apiToken"));
    EXPECT_FALSE(log::is_secret_option("--password=x"));
    EXPECT_FALSE(log::is_secret_option("--name"));
}

TEST(Trace, TheWalkHidesAtAnyDepthWithoutRecursion) {
    Value v = Value::dict();
    v.as_dict().set("password", "deep");
    constexpr int kDepth = 200000;
    for (int i = 0; i < kDepth; ++i) {
        Value outer = Value::dict();
        outer.as_dict().set("l", Value::list({v}));
        v = std::move(outer);
    }
    std::string text = log::redacted_repr(v);
    EXPECT_EQ(text.find("deep"), std::string::npos);
    EXPECT_NE(text.find("{'password': ***}"), std::string::npos);
    EXPECT_EQ(log::redacted_repr(Value::tuple({Value("--token"), Value("t"), Value("x")})), "('--token', ***, 'x')");
    EXPECT_EQ(log::redacted_str(Value("http://a:b@h --password p")), "http://***@h --password ***");
}

TEST(Utils, DatesAndDecimals) {
    DateTime d{2021, 3, 5, 14, 7, 9, 250000};
    EXPECT_EQ(format_datetime(d, "%Y-%m-%dT%H:%M:%S"), "2021-03-05T14:07:09");
    EXPECT_EQ(format_datetime(d, "%a %b %f %%"), "Fri Mar 250000 %");
    EXPECT_EQ(parse_decimal(" 42 "), 42);
    EXPECT_EQ(parse_decimal("-7"), -7);
    EXPECT_FALSE(parse_decimal("4x"));
    EXPECT_FALSE(parse_decimal("-"));
    // As int() reads it: one sign, single underscores between digits, digits and blanks of any script.
    EXPECT_FALSE(parse_decimal("+-5"));
    EXPECT_FALSE(parse_decimal("--5"));
    EXPECT_EQ(parse_decimal("-1_000"), -1000);
    EXPECT_FALSE(parse_decimal("1__0"));
    EXPECT_FALSE(parse_decimal("_1"));
    EXPECT_FALSE(parse_decimal("1_"));
    EXPECT_EQ(parse_decimal("\u00a0\u0661\u0662\u3000"), 12);
    EXPECT_EQ(parse_decimal("+\uff15"), 5);
    EXPECT_FALSE(parse_decimal("\u00b2"));
    EXPECT_FALSE(parse_decimal("\x1c"
                               "5"));
    EXPECT_FALSE(parse_decimal(std::string_view("5\0", 2)));
    EXPECT_FALSE(parse_decimal("5\xff"));
    EXPECT_EQ(parse_decimal("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_decimal("9_223_372_036_854_775_807"), INT64_MAX);
    EXPECT_FALSE(parse_decimal("9223372036854775808"));
    EXPECT_FALSE(parse_decimal("-9223372036854775809"));
}
