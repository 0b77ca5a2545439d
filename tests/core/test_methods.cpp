// Remote methods as table rows: checks before the handler, call shapes taken from the handler's
// type, explicit registration per server object, and the texts a row gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/errors.h"
#include "server/runner.h"

using namespace kiv;
using namespace kiv::server;

namespace {

std::vector<std::string> g_ran;  // what the handlers saw, in order

void start_thing(Runner &, Dict &kw) { g_ran.push_back("start_thing " + kw.find("name")->str()); }

std::string tag_of(Runner &, const Value &host, const Value &pid, const Value &tag) {
    g_ran.push_back("tag_of " + host.str() + " " + pid.str() + " [" + tag.str() + "]");
    return tag.str();
}

std::string count_of(Runner &, std::string_view kind, int64_t from, bool all) {
    g_ran.push_back("count_of " + std::string(kind) + " " + std::to_string(from) + (all ? " all" : ""));
    return std::string(kind);
}

// A streamer that a row with parameters must never reach: it sees none of them.
void stream_count(Runner &, rpc::Writer &w) {
    g_ran.push_back("streamed");
    w.value(Value("streamed"));
}

Value any_thing(Runner &, const Value &) {
    g_ran.push_back("any_thing");
    return Value("handled");
}

void stop_thing(Runner &, const Dict &kw) { g_ran.push_back("stop_thing " + kw.find("pid")->str()); }

// KivClient sends the request mapping first, so a row's handler must take it first unless the row
// says its values are its own. The row builder asserts this; the handlers below are each shape.
// `method<&repeat_text>("repeat_text", {"text", "times"})` fails to compile with the builder's
// message, while `method<&repeat_text, Shape::Own>(...)` compiles.
int64_t repeat_text(Runner &, std::string_view, int64_t) { return 0; }
void mapping_then_count(Runner &, Dict &, int64_t) {}
void count_then_mapping(Runner &, int64_t, Dict &) {}
void any_then_count(Runner &, const Value &, int64_t) {}
bool no_values(Runner &) { return true; }

static_assert(takes_client_request<&start_thing> && takes_client_request<&stop_thing> &&
              takes_client_request<&any_thing> && takes_client_request<&mapping_then_count>);
static_assert(!takes_client_request<&repeat_text> && !takes_client_request<&count_then_mapping> &&
              !takes_client_request<&any_then_count> && !takes_client_request<&tag_of> &&
              !takes_client_request<&count_of> && !takes_client_request<&no_values>);

const MethodTable &things() {
    static const MethodTable table = {
        method<&start_thing>("start_thing")
            .checks({arg("name", TypeTag::Text).mandatory(), arg("kind", TypeTag::Text).allowed({"a", "b"})})
            .doc("Starts a thing."),
        method<&tag_of, Shape::Own>("_tag_of", {"clienthost", "pid", Param{"tag", Value("")}}).untraced(),
        method<&count_of, Shape::Own>("count_of", {"kind", "from", Param{"all", Value(false)}}),
        method<&count_of, Shape::Own>("count_streamed", {"kind", "from", Param{"all", Value(false)}})
            .untraced()
            .streams(&stream_count),
        method<&any_thing>("any_streamed").untraced().streams(&stream_count),
        method<&start_thing>("start_unchecked"),
        method<&stop_thing>("stop_thing")
            .checks({arg("id", TypeTag::Int)})
            .caller(true)
            .checks({arg("extra", TypeTag::Dict)}),
    };
    return table;
}

Value kwargs(std::initializer_list<std::pair<const char *, Value>> items) {
    Value d = Value::dict();
    for (auto &[k, v] : items) d.as_dict().set(k, v);
    return d;
}

std::string type_error(Runner &r, std::string_view name, Params params, const Named *named = nullptr) {
    try {
        r.dispatcher.call(name, std::move(params), named);
    } catch (const RemoteError &e) {
        EXPECT_EQ(e.type_path(), "TypeError");
        return e.what();
    }
    return "no error";
}

class Methods : public ::testing::Test {
protected:
    void SetUp() override { g_ran.clear(); }
    Runner r{false, {&core_methods(), &things()}};
};

}  // namespace

TEST_F(Methods, ChecksRunBeforeTheHandler) {
    r.call("start_thing", {kwargs({{"name", "x"}, {"kind", "a"}, {"other", 1}})});
    EXPECT_THROW(r.call("start_thing", {kwargs({{"kind", "a"}})}), ArgumentError);
    EXPECT_THROW(r.call("start_thing", {kwargs({{"name", 3}})}), ArgumentError);
    EXPECT_THROW(r.call("start_thing", {kwargs({{"name", "x"}, {"kind", "c"}})}), ArgumentError);
    EXPECT_EQ(type_error(r, "start_thing", {Value("x")}),
              "tavrin.kivreport.kivrunner.KivRunner.start_thing() argument after ** must be a mapping, not str");
    EXPECT_EQ(g_ran, std::vector<std::string>{"start_thing x"});  // only the valid call reached it
}

TEST_F(Methods, CallShapesFollowTheHandlerAndTheRow) {
    EXPECT_EQ(r.call("_tag_of", {Value("h"), Value("1")}).as_text(), "");  // the fallback of the row
    EXPECT_EQ(r.call("_tag_of", {Value("h"), Value("1"), Value("step")}).as_text(), "step");
    Named pid_and_tag{{"tag", Value("t")}, {"pid", Value("2")}};
    EXPECT_EQ(r.dispatcher.call("_tag_of", {Value("h")}, &pid_and_tag).as_text(), "t");
    EXPECT_EQ(g_ran, (std::vector<std::string>{"tag_of h 1 []", "tag_of h 1 [step]", "tag_of h 2 [t]"}));

    Named twice{{"clienthost", Value("h")}}, unknown{{"tcid", Value(1)}}, only_tag{{"tag", Value("t")}};
    struct Case {
        std::string name;
        Params params;
        const Named *named;
        std::string error;
    } cases[] = {
        {"_tag_of", {Value("h")}, nullptr, "KivRunner._tag_of() missing 1 required positional argument: 'pid'"},
        {"_tag_of",
         {},
         &only_tag,
         "KivRunner._tag_of() missing 2 required positional arguments: 'clienthost' and 'pid'"},
        {"_tag_of",
         {Value(1), Value(2), Value(3), Value(4)},
         nullptr,
         "KivRunner._tag_of() takes from 3 to 4 positional arguments but 5 were given"},
        {"_tag_of", {Value("h")}, &twice, "KivRunner._tag_of() got multiple values for argument 'clienthost'"},
        {"_tag_of",
         {Value("h"), Value("1")},
         &unknown,
         "KivRunner._tag_of() got an unexpected keyword argument 'tcid'"},
        {"register_client",
         {Value("a")},
         nullptr,
         "KivRunner.register_client() missing 3 required positional arguments: 'pid', 'parenthost', and 'parentpid'"},
        {"test_connection",
         {Value()},
         nullptr,
         "KivRunner.test_connection() takes 1 positional argument but 2 were given"},
        {"enable_sort", {}, nullptr, "KivRunner.enable_sort() missing 1 required positional argument: 'kwargs'"},
    };
    for (auto &c : cases) EXPECT_EQ(type_error(r, c.name, c.params, c.named), c.error) << c.name;
    EXPECT_EQ(g_ran.size(), 3u);
}

// A typed parameter is checked as the argument checker checks a key of its type: the same error
// kinds and texts, from every door (the Python door's call with keywords, and XML-RPC).
TEST_F(Methods, TypedParametersAreCheckedLikeKeys) {
    EXPECT_EQ(r.call("count_of", {Value("tc"), Value(int64_t(3))}).as_text(), "tc");
    Named by_name{{"from", Value(true)}, {"kind", Value("st")}};  // a boolean is an integer
    EXPECT_EQ(r.dispatcher.call("count_of", {}, &by_name).as_text(), "st");
    EXPECT_EQ(r.call("count_of", {Value("x"), Value(int64_t(1)), Value(true)}).as_text(), "x");

    auto checker_error = [](const char *key, const Value &given, TypeTag expected) {
        Dict one;
        one.set(key, given);
        try {
            validate({arg(key, expected)}, one);
        } catch (const ArgumentError &e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    Named wrong_from{{"kind", Value("tc")}, {"from", Value("3")}};
    struct Case {
        Params params;
        const Named *named;
        std::string error;
    } cases[] = {
        {{Value(int64_t(5)), Value(int64_t(3))}, nullptr, checker_error("kind", Value(int64_t(5)), TypeTag::Text)},
        {{}, &wrong_from, checker_error("from", Value("3"), TypeTag::Int)},
        {{Value("tc"), Value(2.5)}, nullptr, checker_error("from", Value(2.5), TypeTag::Int)},
        {{Value("tc"), Value(int64_t(1)), Value(int64_t(1))},
         nullptr,
         checker_error("all", Value(int64_t(1)), TypeTag::Bool)},
        // A parameter cannot be left out, so none is a value of the wrong type.
        {{Value(), Value(int64_t(1))}, nullptr, "Expecting <class 'str'>, Got <class 'NoneType'>, for kind"},
    };
    for (auto &c : cases) {
        try {
            r.dispatcher.call("count_of", c.params, c.named);
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const ArgumentError &e) {
            EXPECT_EQ(e.kind(), ArgErrorKind::TypeMismatch);
            EXPECT_EQ(e.what(), c.error);
        }
    }
    EXPECT_EQ(checker_error("from", Value("3"), TypeTag::Int), "Expecting <class 'int'>, Got <class 'str'>, for from");
    // Over XML-RPC: the checker's fault, before the handler runs.
    std::string fault = r.dispatch(
        "<methodCall><methodName>count_of</methodName><params><param><value><string>tc</string></value></param>"
        "<param><value><string>3</string></value></param></params></methodCall>");
    EXPECT_NE(fault.find("<fault>"), std::string::npos);
    EXPECT_NE(fault.find(
                  "TypeMismatchError(&lt;class 'int'&gt;, &lt;class 'str'&gt;, 'from'): Expecting &lt;class 'int'&gt;, "
                  "Got &lt;class 'str'&gt;, for from</string>"),
              std::string::npos)
        << fault;
    EXPECT_EQ(g_ran, (std::vector<std::string>{"count_of tc 3", "count_of st 1", "count_of x 1 all"}));
}

// A row that checks its parameters is called through its handler even when it has a streamer; one
// that checks nothing streams.
TEST_F(Methods, AStreamerNeverSkipsTheParametersChecks) {
    auto call = [&](const char *kind, const char *from) {
        return r.dispatch(std::string("<methodCall><methodName>count_streamed</methodName><params><param><value>") +
                          kind + "</value></param><param><value>" + from + "</value></param></params></methodCall>");
    };
    std::string fault = call("<string>tc</string>", "<string>3</string>");
    EXPECT_NE(fault.find("for from</string>"), std::string::npos) << fault;
    std::string answer = call("<string>tc</string>", "<int>3</int>");
    EXPECT_NE(answer.find("<string>tc</string>"), std::string::npos) << answer;
    // A row whose parameter takes any value streams its answer.
    std::string streamed = r.dispatch("<methodCall><methodName>any_streamed</methodName><params><param><value>"
                                      "<string>x</string></value></param></params></methodCall>");
    EXPECT_NE(streamed.find("<string>streamed</string>"), std::string::npos) << streamed;
    EXPECT_EQ(g_ran, (std::vector<std::string>{"count_of tc 3", "streamed"}));
}

// The caller's identity is one trait: two mandatory texts, checked where the row's chain puts them.
TEST_F(Methods, TheCallerIsCheckedInTheRowsOrder) {
    r.call("stop_thing", {kwargs({{"pid", "7"}, {"clienthost", "h"}, {"id", 1}})});
    auto missing = [&](Value kw) {
        try {
            r.call("stop_thing", {kw});
        } catch (const ArgumentError &e) {
            EXPECT_EQ(e.kind(), ArgErrorKind::MissingArg);
            return std::string(e.what());
        }
        return std::string("no error");
    };
    std::string wrong_id;
    try {
        r.call("stop_thing", {kwargs({{"id", "x"}})});
    } catch (const ArgumentError &e) {
        wrong_id = e.what();
    }
    EXPECT_EQ(wrong_id, "Expecting <class 'int'>, Got <class 'str'>, for id");  // id comes first
    EXPECT_NE(missing(kwargs({})).find("clienthost"), std::string::npos);  // the host before the pid
    EXPECT_NE(missing(kwargs({{"clienthost", "h"}})).find("pid"), std::string::npos);
    EXPECT_THROW(r.call("stop_thing", {kwargs({{"pid", 7}, {"clienthost", "h"}})}), ArgumentError);
    EXPECT_EQ(g_ran, std::vector<std::string>{"stop_thing 7"});
    const MethodRow &row = *r.dispatcher.methods.find("stop_thing");
    std::vector<std::string> order;
    for (auto &a : row.args) order.push_back(a.name + (a.mandatory ? "!" : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"id", "clienthost!", "pid!", "extra"}));
}

TEST_F(Methods, RegistrationIsExplicitAndPerServer) {
    // A name twice is refused, and nothing of the refused table is added.
    static const MethodTable clash = {method<&start_thing>("start_other"), method<&start_thing>("start_thing")};
    EXPECT_THROW(r.dispatcher.methods.add(clash), std::logic_error);
    EXPECT_EQ(r.dispatcher.methods.find("start_other"), nullptr);
    static const MethodTable self_clash = {method<&start_thing>("x"), method<&start_thing>("x")};
    Runner plain;
    EXPECT_THROW(plain.dispatcher.methods.add(self_clash), std::logic_error);
    EXPECT_EQ(plain.dispatcher.methods.find("x"), nullptr);
    // Checks need a keyword dictionary to check.
    static const MethodTable unchecked = {
        method<&tag_of, Shape::Own>("tag", {"a", "b", "c"}).checks({arg("name").mandatory()})};
    EXPECT_THROW(plain.dispatcher.methods.add(unchecked), std::logic_error);
    // Another server object has its own methods: this one's table is not there.
    EXPECT_NE(plain.dispatcher.methods.find("test_connection"), nullptr);
    EXPECT_EQ(plain.dispatcher.methods.find("start_thing"), nullptr);
    EXPECT_THROW(plain.call("start_thing", {Value::dict()}), RemoteError);
    EXPECT_THROW(Runner(false, {&core_methods(), &core_methods()}), std::logic_error);
}

TEST_F(Methods, RowsDescribeThemselves) {
    const MethodRow &start = *r.dispatcher.methods.find("start_thing");
    const MethodRow &tag = *r.dispatcher.methods.find("_tag_of");
    EXPECT_EQ(python_signature(start), "def start_thing(self, kwargs: _StartThingRequest) -> None");
    EXPECT_EQ(python_signature(*r.dispatcher.methods.find("count_of")),
              "def count_of(self, kind: str, from: int, all: bool = False) -> str");
    EXPECT_EQ(python_signature(*r.dispatcher.methods.find("stop_thing")),
              "def stop_thing(self, kwargs: _StopThingRequest) -> None");
    EXPECT_EQ(python_signature(*r.dispatcher.methods.find("start_unchecked")),
              "def start_unchecked(self, kwargs: dict) -> None");  // a dictionary with no checked keys
    EXPECT_EQ(python_signature(tag), "def _tag_of(self, clienthost: object, pid: object, tag: object = '') -> str");
    EXPECT_EQ(python_signature(*r.dispatcher.methods.find("get_stack_size")),
              "def get_stack_size(self, kwargs: object) -> int");
    EXPECT_EQ(parameter_text(tag), "_tag_of(clienthost, pid, tag='')");
    EXPECT_EQ(help_text(start),
              "Starts a thing.\n\nKeys of kwargs:\n  name (str, mandatory)\n  kind (str, optional; one of: a, b)");
    EXPECT_EQ(help_text(*r.dispatcher.methods.find("enable_sort")),
              "Sets initinfo.params.report.sort of the suite to true.");
    // Over the wire: help from the row, none for what a remote call cannot reach.
    auto help = [&](const char *name) {
        return r.dispatch(std::string("<methodCall><methodName>system.methodHelp</methodName><params><param><value>") +
                          name + "</value></param></params></methodCall>");
    };
    EXPECT_NE(help("start_thing").find("  name (str, mandatory)"), std::string::npos);
    EXPECT_NE(help("_tag_of").find("<string></string>"), std::string::npos);
}
