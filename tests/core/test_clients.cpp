// The client tree, the invalid-request policy and forced closing, driven with small test elements
// and stand-in stop requests registered in the test's own server object.
#include <gtest/gtest.h>
#include <pthread.h>

#include "element/symbol.h"
#include "elements/toplevel/kivreport_top.h"
#include "errors/errors.h"
#include "log/trace.h"
#include "server/runner.h"

using namespace kiv;
using namespace kiv::server;

namespace {

/// A context of a given kind and tag; records when it was stopped.
class TestCtx : public Element, public ContextElement {
public:
    TestCtx(CtxKind k, std::string tag, std::string name) : kind_(k), tag_(std::move(tag)), name_(std::move(name)) {}
    CtxKind context_kind() const override { return kind_; }
    std::string context_tag() const override { return tag_; }
    std::string repr() const override { return name_; }
    bool stopped = false;
    std::string result;

private:
    CtxKind kind_;
    std::string tag_, name_;
};

Value ctx(CtxKind k, const char *tag, const char *name) {
    return Value(ElementRef{Ref<Object>(new TestCtx(k, tag, name))});
}
TestCtx &el(const Value &v) { return *static_cast<TestCtx *>(v.as_element()); }

std::vector<std::string> g_stops;  // "name by host/pid", in order

// Stand-in for a stop request: stops the caller's current context when it is of the kind and pops
// it where it was found (own stack or an ancestor's).
template <CtxKind K> void stop_kind(Runner &r, Dict &kw) {
    Value host = *kw.find("clienthost"), pid = *kw.find("pid");
    Value cur = r.clients.get_client_ctx(host, pid);
    if (context_kind(cur) != K) throw std::runtime_error("not of the kind");
    el(cur).stopped = true;
    if (const Value *res = kw.find("result")) el(cur).result = res->as_dict().find("value")->as_text();
    g_stops.push_back(cur.repr() + " by " + host.str() + "/" + pid.str());
    r.clients.pop_found_ctx(host, pid, cur);
}

void set_result(Runner &r, Dict &k) {
    Value cur = r.clients.get_client_ctx(*k.find("clienthost"), *k.find("pid"));
    el(cur).result = "set:" + k.find("result")->as_dict().find("value")->as_text();
}

const MethodTable &stand_ins() {
    static const MethodTable table = {
        method<&stop_kind<CtxKind::TestSuite>>("stop_testsuite"),
        method<&stop_kind<CtxKind::JobRun>>("stop_jobrun"),
        method<&stop_kind<CtxKind::TestScript>>("stop_testscript"),
        method<&stop_kind<CtxKind::TestOutcome>>("stop_testcase"),
        method<&stop_kind<CtxKind::SubTestOutcome>>("stop_subtest"),
        method<&stop_kind<CtxKind::TestSegment>>("stop_testsegment"),
        method<&stop_kind<CtxKind::TestSegment>>("stop_commonsetup"),
        method<&stop_kind<CtxKind::TestStage>>("stop_teststage"),
        method<&set_result>("set_result"),
    };
    return table;
}

struct CaptureSink : log::Sink {
    std::vector<std::pair<log::Level, std::string>> lines;
    bool enabled(std::string_view, log::Level) override { return true; }
    void emit(std::string_view name, log::Level l, std::string_view m) override {
        if (name == "tavrin.kivreport.kivrunner") lines.emplace_back(l, std::string(m));
    }
    size_t count(log::Level l) const {
        size_t n = 0;
        for (auto &x : lines) n += x.first == l;
        return n;
    }
};

class ServerCore : public ::testing::Test {
protected:
    void SetUp() override {
        g_stops.clear();
        log::set_sink(&sink);
        r.clients.out = [this](std::string_view s) { printed += s; };
    }
    void TearDown() override { log::set_sink(nullptr); }
    /// Registers clients of host h in order, each as {pid, parent pid}.
    void add(std::initializer_list<std::pair<const char *, const char *>> clients) {
        for (auto [pid, parent] : clients) r.clients.add_client(h, Value(pid), h, Value(parent));
    }
    Runner r{false, {&core_methods(), &stand_ins()}};
    CaptureSink sink;
    std::string printed;
    Value h{"h"};
};

}  // namespace

TEST_F(ServerCore, TreeTextsCountsAndLookups) {
    ClientsTree &t = r.clients;
    EXPECT_EQ(t.text(), "Empty ClientsTree");
    EXPECT_EQ(t.get_num_ctxs(), 0u);
    EXPECT_THROW(t.pop_client_ctx(h, Value("1")), ServerError);
    t.add_client(h, Value("1"), Value("nobody"), Value("0"));  // the first is the root, whatever it names
    t.add_client(h, Value("2"), h, Value("1"));
    t.add_client(h, Value("3"), h, Value("2"));
    t.add_client(h, Value("4"), h, Value("1"));
    Value suite = ctx(CtxKind::TestSuite, "testsuite", "TestSuite");
    t.push_client_ctx(h, Value("1"), suite);
    EXPECT_EQ(t.text(), "Client (h, 1, stack [TestSuite])\n\tClient (h, 2, stack [])\n\t\tClient (h, 3, stack [])\n"
                        "\tClient (h, 4, stack [])\n");
    EXPECT_EQ(t.root->tree_text(0, false), "Client (h, 1, stack [TestSuite])\n");
    EXPECT_EQ(t.size, 4u);
    EXPECT_EQ(t.find_client(h, Value(3)), nullptr);  // "3" was registered, 3 is another pid
    EXPECT_TRUE(same_context(t.get_client_ctx(h, Value("3")), suite));  // inherited from the root
    EXPECT_TRUE(t.pop_client_ctx(h, Value("3")).is_none());  // pops only its own stack
    EXPECT_EQ(t.get_num_ctxs(), 1u);
    EXPECT_THROW(t.add_client(h, Value("5"), h, Value("99")), ServerError);
    EXPECT_EQ(t.size, 4u);
}

bool terminated(const ClientsTree &t, const Value &host, const Value &pid) {
    Held<ClientNode> n = t.find_client(host, pid);
    return n && n->terminated;
}

TEST_F(ServerCore, ReRegistrationReplacesStaleNodes) {
    ClientsTree &t = r.clients;
    add({{"1", "0"}, {"2", "1"}, {"3", "1"}, {"4", "2"}});
    Held<ClientNode> two = t.find_client(h, Value("2"));
    EXPECT_EQ(t.add_client(h, Value("2"), h, Value("1")).get(), two.get());  // live, same parent: as it is
    // same identity under another parent: a fresh node there, the old one's children kept reachable
    Ref<ClientNode> moved = t.add_client(h, Value("2"), h, Value("3"));
    EXPECT_NE(moved.get(), two.get());
    ASSERT_FALSE(sink.lines.empty());
    EXPECT_EQ(sink.lines.back(),
              std::make_pair(log::Level::Info, std::string("Client (h, 2, stack []) re-registered under "
                                                           "another parent; replaced by a fresh node")));
    EXPECT_EQ(t.text(), "Client (h, 1, stack [])\n\tClient (h, 3, stack [])\n\t\tClient (h, 2, stack [])\n"
                        "\t\t\tClient (h, 4, stack [])\n");
    // a parent inside the node's own subtree would make a cycle
    EXPECT_THROW(t.add_client(h, Value("3"), h, Value("4")), ServerError);
    // a terminated identity registers afresh and can work again
    r.policy.stop_client(h, Value("2"));
    EXPECT_THROW(t.get_client_ctx(h, Value("2")), ServerError);
    t.add_client(h, Value("2"), h, Value("3"));
    EXPECT_EQ(sink.lines.back().second,
              "Client (h, 2, stack []) re-registered after termination; replaced by a fresh node");
    EXPECT_NO_THROW(t.get_client_ctx(h, Value("2")));
}

TEST_F(ServerCore, StopClientClosesDescendantsFirstAndTerminates) {
    ClientsTree &t = r.clients;
    add({{"A", "0"}, {"B", "A"}, {"C", "A"}, {"D", "B"}});
    t.push_client_ctx(h, Value("A"), ctx(CtxKind::TestSuite, "testsuite", "suite"));
    t.push_client_ctx(h, Value("A"), ctx(CtxKind::JobRun, "jobrun", "jobrun"));
    t.push_client_ctx(h, Value("B"), ctx(CtxKind::TestScript, "testscript", "scriptB"));
    t.push_client_ctx(h, Value("C"), ctx(CtxKind::TestScript, "testscript", "scriptC"));
    t.push_client_ctx(h, Value("D"), ctx(CtxKind::TestOutcome, "testcase", "tcD"));
    t.push_client_ctx(h, Value("D"), ctx(CtxKind::TestStage, "step", "stepD"));
    t.push_client_ctx(h, Value("D"), ctx(CtxKind::KivHandler, "kivhandler", "handlerD"));  // no stop request yet
    r.policy.stop_client(h, Value("A"));
    EXPECT_EQ(g_stops, (std::vector<std::string>{"stepD by h/D", "tcD by h/D", "scriptB by h/B", "scriptC by h/C",
                                                 "jobrun by h/A", "suite by h/A"}));
    EXPECT_EQ(sink.count(log::Level::Error), 1u);  // the handler's stop failed, closing went on
    EXPECT_EQ(t.get_num_ctxs(), 0u);
    for (const char *p : {"A", "B", "C", "D"}) EXPECT_TRUE(terminated(t, h, Value(p))) << p;
    EXPECT_THROW(r.policy.stop_client(h, Value("A")), ServerError);
}

TEST_F(ServerCore, StrictAndLenientPolicy) {
    ClientsTree &t = r.clients;
    add({{"1", "0"}, {"2", "1"}});
    Value suite = ctx(CtxKind::TestSuite, "testsuite", "suite"), job = ctx(CtxKind::JobRun, "jobrun", "job");
    Value script = ctx(CtxKind::TestScript, "testscript", "script"), tc = ctx(CtxKind::TestOutcome, "testcase", "tc");
    Value seg = ctx(CtxKind::TestSegment, "section", "seg");
    t.push_client_ctx(h, Value("1"), suite);
    t.push_client_ctx(h, Value("1"), job);
    for (auto &c : {script, tc, seg}) t.push_client_ctx(h, Value("2"), c);

    InvalidRequest dup;
    dup.received = Received{CtxKind::TestOutcome};
    dup.id = Value("tc1");
    dup.clienthost = h;
    dup.pid = Value("2");
    try {
        r.policy.handle_invalid_request(RequestType::DuplicateId, dup);
        ADD_FAILURE();
    } catch (const ServerError &e) {
        EXPECT_EQ(e.code(), 111);
        EXPECT_EQ(e.message(), "In process 2 on h: DUPLICATE_ID. A TestOutcome with ID tc1 already exists in seg. "
                               "Attributes of the existing one will be updated.");
    }
    EXPECT_EQ(t.get_num_ctxs(), 5u);  // raise-only kinds close nothing

    r.policy.set_mode(Value("LENIENT"));
    EXPECT_EQ(r.state.strictness, Mode::Lenient);
    // a stop for the test script closes the segment, the test case and the script; the parent's stay
    InvalidRequest stop;
    stop.received = Received{CtxKind::TestScript};
    stop.cur_ctx = seg;
    stop.clienthost = h;
    stop.pid = Value("2");
    r.policy.handle_invalid_request(RequestType::InvalidStopRequest, stop);
    EXPECT_EQ(g_stops, (std::vector<std::string>{"seg by h/2", "tc by h/2", "script by h/2"}));
    EXPECT_EQ(
        sink.lines.back().second,
        "INVALID_STOP_REQUEST. Received stop request for <class 'tavrin.kivreport.testscript.TestScript'> in a seg "
        "context.");
    // with only inherited contexts left, a stop for an outer level ends after one pass instead of looping
    g_stops.clear();
    stop.received = Received{CtxKind::TestSuite};
    stop.cur_ctx = job;
    r.policy.handle_invalid_request(RequestType::InvalidStopRequest, stop);
    EXPECT_EQ(g_stops, (std::vector<std::string>{"job by h/2", "suite by h/2"}));
    EXPECT_EQ(t.get_num_ctxs(), 0u);  // decision: an accepted stop pops the ancestor's stack

    // strict again: a misplaced start closes the caller and raises; the caller is gone afterwards
    r.policy.set_mode(Value("anything"));
    t.push_client_ctx(h, Value("2"), ctx(CtxKind::TestScript, "testscript", "script2"));
    InvalidRequest start;
    start.received = Received{CtxKind::TestSuite};
    start.cur_ctx = Value();
    start.clienthost = h;
    start.pid = Value("2");
    EXPECT_THROW(r.policy.handle_invalid_request(RequestType::InvalidStartRequest, start), ServerError);
    EXPECT_TRUE(terminated(t, h, Value("2")));
    EXPECT_THROW(r.clients.get_client_ctx(h, Value("2")), ServerError);
}

TEST_F(ServerCore, HierarchyTests) {
    Received none{CtxKind::None}, suite{CtxKind::TestSuite}, stage{CtxKind::TestStage};
    EXPECT_TRUE(Policy::is_ancestor(&none, &none));
    EXPECT_FALSE(Policy::is_descendant(&none, &none));
    EXPECT_FALSE(Policy::is_ancestor(&suite, &suite));
    EXPECT_FALSE(Policy::is_descendant(&suite, &suite));
    EXPECT_TRUE(Policy::is_descendant(&suite, &none));
    EXPECT_FALSE(Policy::is_ancestor(&stage, &suite));  // a step has no depth
    EXPECT_FALSE(Policy::is_descendant(&stage, &suite));
    EXPECT_TRUE(Policy::is_leaf_ctx(ctx(CtxKind::Clean, "clean", "clean")));
    EXPECT_FALSE(Policy::is_leaf_ctx(ctx(CtxKind::TestStage, "step", "s")));
}

namespace {
void *drop_node(void *node) {
    static_cast<Ref<ClientNode> *>(node)->reset();
    return nullptr;
}
}  // namespace

// A node frees the nodes under it in a loop: a chain of clients longer than any stack holds goes in
// a thread of 64 KiB.
TEST(ClientNodes, AChainOfClientsIsFreedWithoutRecursion) {
    Ref<ClientNode> top;
    for (int i = 0; i < 200000; ++i) {
        Ref<ClientNode> above(new ClientNode(Value("h"), Value(int64_t(i))));
        if (top) above->add_child(top);  // built from the bottom up: no ancestor to search
        top = above;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, drop_node, &top), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_FALSE(top);
}

TEST_F(ServerCore, StopOpenContextsBringsChildrenToTheirParentsLevel) {
    ClientsTree &t = r.clients;
    EXPECT_THROW(r.policy.stop_open_contexts(), RemoteError);  // no client at all
    add({{"root", "0"}, {"c", "root"}, {"g", "c"}});
    Value job = ctx(CtxKind::JobRun, "jobrun", "job");
    Value script = ctx(CtxKind::TestScript, "testscript", "script"), tc = ctx(CtxKind::TestOutcome, "testcase", "tc");
    Value common = ctx(CtxKind::TestSegment, "commonSetup", "common"),
          sub = ctx(CtxKind::SubTestOutcome, "subtest", "sub");
    Value setup = ctx(CtxKind::TestSegment, "setup", "setupsec");
    t.push_client_ctx(h, Value("root"), job);
    for (auto &c : {script, tc, setup}) t.push_client_ctx(h, Value("c"), c);
    t.push_client_ctx(h, Value("g"), common);
    t.push_client_ctx(h, Value("g"), sub);
    r.policy.stop_open_contexts();
    EXPECT_EQ(g_stops, (std::vector<std::string>{"setupsec by h/c", "tc by h/c", "script by h/c", "sub by h/g",
                                                 "common by h/g"}));
    EXPECT_EQ(el(tc).result, "errored");
    EXPECT_EQ(el(common).result, "set:errored");  // recorded by set_result, the stop got no result
    EXPECT_FALSE(el(job).stopped);
    EXPECT_FALSE(terminated(t, h, Value("c")));
    EXPECT_TRUE(same_context(t.get_client_ctx(h, Value("g")), job));
}

/// A field below a suite's `initinfo.params`, by its dotted path ("report.sort", "max.jobs").
Value param_of(const Element &suite, std::string_view path) {
    const Element *rec = suite.get(sym::initinfo).as_element()->get(intern("params")).as_element();
    for (size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1))
        rec = rec->get(intern(path.substr(0, dot))).as_element();
    return rec->get(intern(path));
}

TEST_F(ServerCore, SwitchesAndLimitsCarryIntoALaterSuite) {
    Ref<Element> placeholder(r.state.suite());
    r.call("enable_sort", {Value::dict()});
    r.call("disable_sort", {Value("anything")});
    r.call("enable_alignment", {Value()});
    Value lim = Value::dict();
    lim.as_dict().set("jobs", Value(int64_t(1) << 40));
    r.call("set_max", {lim});
    Value bad = Value::dict();
    bad.as_dict().set("errors", 3);
    bad.as_dict().set("jobs", "x");
    EXPECT_THROW(r.call("set_max", {bad}), ArgumentError);
    EXPECT_EQ(param_of(*placeholder, "max.errors").as_int(), 10);  // a bad jobs value keeps errors unchanged too
    EXPECT_FALSE(param_of(*placeholder, "report.sort").as_bool());

    // The run's suite replaces the placeholder and takes over what was switched on it.
    Ref<Element> other_root(new KivReport());
    Value started = other_root->get(sym::testsuite);
    Element &suite = *started.as_element();
    Value traceback = param_of(suite, "report.errwatch.traceback");
    r.switches.carry_into(suite);
    r.state.report->set(sym::testsuite, started);
    EXPECT_EQ(r.state.suite(), &suite);
    EXPECT_FALSE(param_of(suite, "report.sort").as_bool());
    EXPECT_TRUE(param_of(suite, "report.errwatch.alignment").as_bool());
    EXPECT_TRUE(param_of(suite, "report.errwatch.traceback").equals(traceback));  // never switched: as it started
    EXPECT_EQ(param_of(suite, "max.jobs").as_int(), int64_t(1) << 40);
    // Later switches reach the suite that the root holds now, not the placeholder.
    Value before = param_of(*placeholder, "report.count_common_result_summary");
    EXPECT_TRUE(param_of(suite, "report.count_common_result_summary").as_bool());  // on until disabled
    r.call("disable_count_common_result_summary", {Value::dict()});
    EXPECT_FALSE(param_of(suite, "report.count_common_result_summary").as_bool());
    EXPECT_TRUE(param_of(*placeholder, "report.count_common_result_summary").equals(before));
}

TEST(ServerDispatch, SecretsAreHiddenInTheTrace) {
    for (auto [key, secret] : std::vector<std::pair<const char *, bool>>{{"password", true},
                                                                         {"api_key", true},
                                                                         {"apiToken", true},
                                                                         {"client_secret", true},
                                                                         {"credentials", true},
                                                                         {"api_key2", true},
                                                                         {"monkey", false},
                                                                         {"keyboard", false},
                                                                         {"tcid", false}})
        EXPECT_EQ(log::is_secret_key(key), secret) << key;
    Value d = Value::dict();
    d.as_dict().set("user", "u");
    d.as_dict().set("password", "hunter2");
    EXPECT_EQ(trace_arguments("<obj>", {d}), "Arguments are: (<obj>, {'user': 'u', 'password': ***}), {}");
    EXPECT_EQ(trace_arguments("<obj>", {}), "Arguments are: (<obj>,), {}");
}
