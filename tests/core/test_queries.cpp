// The queries on the core alone (also run under the sanitizers): the step walk, the test summaries
// written straight into the reply as the encoded answer, the task-log search across its read chunks,
// and the refusal of a step tree that loops.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "element_helpers.h"
#include "elements/names.h"
#include "elements/testscript.h"
#include "elements/testsuite.h"
#include "elements/testsuite/jobrun.h"
#include "rpc/xmlrpc.h"
#include "server/runner.h"

namespace kiv::server {
namespace {

using test::dv;

Value req(std::initializer_list<std::pair<const char *, Value>> items = {}) {
    Value d = dv(items);
    d.as_dict().set("clienthost", Value("h"));
    d.as_dict().set("pid", Value("1"));
    return d;
}

/// A server with one client in a test case's section, `depth` steps nested in it.
struct ServedRun {
    Runner r;
    explicit ServedRun(int depth = 0) {
        r.call("register_client", {Value("h"), Value("1"), Value("none"), Value("0")});
        r.call(
            "start_testsuite",
            {req(
                {{"name", Value("j")}, {"submitter", Value("s")}, {"user", Value("u")}, {"archivefile", Value("a")}})});
        r.call("start_jobrun", {req()});
        r.call("start_testscript", {req({{"logfilepath", Value("/dev/null")}, {"taskid", Value("T")}})});
        r.call("start_testcase", {req({{"tcid", Value("tc")}, {"logfilepath", Value("/dev/null")}})});
        r.call("start_testsegment", {req({{"sectionid", Value("sec")}, {"logfilepath", Value("/dev/null")}})});
        for (int i = 0; i < depth; ++i)
            r.call("start_teststage", {req({{"id", Value(std::to_string(i))},
                                            {"index", Value(std::to_string(i))},
                                            {"logfilepath", Value("/dev/null")},
                                            {"name", Value("s")},
                                            {"continue_", Value(true)}})});
    }
    /// The steps of the test case's first section in the test summaries.
    Value steps() {
        Value answer = r.call("get_summary_test", {Value()});
        const Value &entry = answer.as_dict().find("T")->as_list().items.at(0);
        return *entry.as_dict().find("sections")->as_list().items.at(0).as_dict().find("steps");
    }
    Element &first_step() {
        Element *suite = r.state.suite();
        Element *jobrun = suite->get(sym::jobrun).as_element();
        Element *script = jobrun->get(sym::testscripts).as_list().items[0].as_element();
        Element *tc = script->get(sym::testcases).as_list().items[0].as_element();
        Element *sec = tc->get(sym::sections).as_list().items[0].as_element();
        return *sec->get(sym::teststages).as_list().items[0].as_element();
    }
};

TEST(Queries, StepsComeBackNestedToTheFullDepth) {
    ServedRun run(60);
    Value steps = run.steps();
    int depth = 0;
    while (!steps.as_list().items.empty()) {
        ASSERT_EQ(steps.as_list().items.size(), 1u);
        const Dict &step = steps.as_list().items[0].as_dict();
        EXPECT_EQ(step.find("index")->as_text(), std::to_string(depth));
        steps = *step.find("steps");
        ++depth;
    }
    EXPECT_EQ(depth, 60);
}

std::string wire(Runner &r, const char *method) {
    std::string body;
    rpc::encode_call(body, method, {req()});
    return r.dispatch(body);
}

TEST(Queries, TheQueriesLeaveTheRunAsItWas) {
    // Only reads: the untouched records and lists of a test case, its section and its steps stay
    // shared stand-ins, so that asking for the summaries of a large run does not grow its tree.
    ServedRun run(2);
    Element &step = run.first_step();
    const Held<Element> section_parent = step.get_parent(), testcase_parent = section_parent->get_parent();
    const Element &section = *section_parent, &testcase = *testcase_parent;
    auto held = [](const Element &e) {
        size_t deferred = 0;
        const Element::Fields &f = e.stored_fields();
        for (size_t i = 0; i < f.size(); ++i) deferred += f.deferred(i);
        return std::pair(deferred, f.stored());
    };
    const Element *elements[] = {&testcase, &section, &step};
    std::vector<std::pair<size_t, size_t>> before;
    for (const Element *e : elements) {
        before.push_back(held(*e));
        EXPECT_GT(before.back().first, 0u) << e->type_as_str();
    }
    for (int i = 0; i < 2; ++i) {
        Value steps = run.steps();
        ASSERT_EQ(steps.as_list().items.size(), 1u);
        EXPECT_EQ(steps.as_list().items[0].as_dict().find("index")->as_text(), "0");
        for (const char *method : {"get_rerun_info", "get_results"}) run.r.call(method, {Value()});
        EXPECT_EQ(wire(run.r, "get_summary_test").find("<fault>"), std::string::npos);
        for (size_t k = 0; k < std::size(elements); ++k)
            EXPECT_EQ(held(*elements[k]), before[k]) << elements[k]->type_as_str();
    }
}

TEST(Queries, AStepTreeThatLoopsIsRefused) {
    ServedRun run(1);
    Element &step = run.first_step();
    step.set(sym::teststages, Value::list({element_value(&step)}));
    for (const char *method : {"get_summary_test", "get_rerun_info"}) {
        try {
            run.r.call(method, {Value()});
            ADD_FAILURE() << method << " followed the loop";
        } catch (const RemoteError &e) {
            EXPECT_EQ(e.type_path(), "RecursionError");
        }
    }
    step.set(sym::teststages, Value::list());  // no cycle left for the tree's release
}

// A first summary has no earlier size to make room by: past a sample of its entries, room for the
// rest is made at their average size, and the answer stays what the walk writes. Entries of many
// sizes, so that the sample's average is off.
TEST(Queries, AFirstLargeSummaryIsTheEncodedAnswer) {
    ServedRun run;
    Runner &r = run.r;
    const Value log("/dev/null");
    r.call("stop_testsegment", {req()});
    r.call("stop_testcase", {req()});
    for (int c = 0; c < 300; ++c) {
        r.call("start_testcase", {req({{"tcid", Value("case " + std::to_string(c))}, {"logfilepath", log}})});
        r.call("start_testsegment", {req({{"sectionid", Value("sec")}, {"logfilepath", log}})});
        for (int s = 0; s < (c < 64 ? 1 : c % 9); ++s) {
            r.call("start_teststage", {req({{"id", Value(std::to_string(s))},
                                            {"index", Value(std::to_string(s))},
                                            {"name", Value(std::string(size_t(c), 'n'))},
                                            {"logfilepath", log},
                                            {"continue_", Value(true)}})});
            r.call("stop_teststage", {req()});
        }
        r.call("stop_testsegment", {req()});
        r.call("stop_testcase", {req()});
    }
    const std::string first = wire(r, "get_summary_test");
    std::string expected;
    rpc::encode_response(expected, r.call("get_summary_test", {Value()}));
    EXPECT_EQ(first, expected);
    EXPECT_EQ(wire(r, "get_summary_test"), expected);  // with room for an answer as large as the last
}

TEST(Queries, TheSummaryWrittenIntoTheReplyIsTheEncodedAnswer) {
    ServedRun run(3);
    Runner &r = run.r;
    auto call = [&](const char *m, Value kw) { r.call(m, {std::move(kw)}); };
    const Value log("/dev/null");
    // Texts that the encoder must escape or replace, long enough for its sixteen-byte scan.
    const std::string odd = "step <b>&amp;</b>\r\n\x01 caf\xC3\xA9 \xFF and a long tail to scan";
    call("start_teststage", req({{"id", Value("x")},
                                 {"index", Value("9")},
                                 {"logfilepath", log},
                                 {"name", Value(odd)},
                                 {"continue_", Value(true)}}));
    for (int i = 0; i < 4; ++i) call("stop_teststage", req({{"result", dv({{"value", Value("passed")}})}}));
    call("stop_testsegment", req());
    call("start_subtest", req({{"subtcid", Value("st1")}, {"logfilepath", log}}));
    call("stop_subtest", req({{"result", dv({{"value", Value("failed")}})}}));
    call("stop_testcase", req());
    call("start_testcase", req({{"tcid", Value("tc2")}, {"name", Value(odd)}, {"logfilepath", log}}));
    call("start_subtest", req({{"subtcid", Value("st2")}, {"logfilepath", log}}));
    call("stop_subtest", req());
    call("stop_testcase", req());
    call("stop_testscript", req());
    // Two scripts under one task id: the later one's entry answers.
    for (const char *tcid : {"first U", "second U"}) {
        call("start_testscript", req({{"logfilepath", log}, {"taskid", Value("U")}}));
        call("start_testcase", req({{"tcid", Value(tcid)}, {"logfilepath", log}}));
        call("stop_testcase", req());
        call("stop_testscript", req());
    }
    std::string expected;
    rpc::encode_response(expected, r.call("get_summary_test", {Value()}));
    EXPECT_NE(expected.find("second U"), std::string::npos);
    EXPECT_EQ(expected.find("first U"), std::string::npos);
    EXPECT_NE(expected.find("&lt;b&gt;&amp;amp;&lt;/b&gt;&#13;"), std::string::npos) << expected;
    EXPECT_EQ(wire(r, "get_summary_test"), expected);

    // A subtest whose summary cannot be named leaves nothing of it in the reply.
    Element *suite = r.state.suite();
    Element *script = suite->get(sym::jobrun).as_element()->get(sym::testscripts).as_list().items[0].as_element();
    Element *tc2 = script->get(sym::testcases).as_list().items[1].as_element();
    tc2->get(sym::initinfo).as_element()->set(sym::name, Value(7));
    expected.clear();
    rpc::encode_response(expected, r.call("get_summary_test", {Value()}));
    EXPECT_EQ(expected.find("st2"), std::string::npos);
    EXPECT_EQ(wire(r, "get_summary_test"), expected);
}

TEST(Queries, AFailedSummaryAnswersTheFaultAlone) {
    ServedRun run(1);
    Element &step = run.first_step();
    step.set(sym::teststages, Value::list({element_value(&step)}));
    std::string answer = wire(run.r, "get_summary_test");
    step.set(sym::teststages, Value::list());
    EXPECT_EQ(answer.rfind("<?xml version='1.0'?>\n<methodResponse>\n<fault>", 0), 0u) << answer;
    EXPECT_EQ(answer.find("<params>"), std::string::npos);
    EXPECT_NE(answer.find("RecursionError"), std::string::npos);
}

class LogSearch : public ::testing::Test {
protected:
    Runner r;
    std::string path = ::testing::TempDir() + "kiv_queries_task.log";
    void SetUp() override { r.state.logfile = path; }
    void TearDown() override { std::remove(path.c_str()); }
    void write(const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
    bool contains(const std::string &msg) { return r.call("log_file_contains", {dv({{"msg", Value(msg)}})}).as_bool(); }
};

TEST_F(LogSearch, FindsATextAtEveryPlaceAroundTheChunkEnds) {
    const size_t chunk = 1 << 16;
    const std::string marker = "<the marker>";
    for (size_t at : {size_t(0), chunk - marker.size(), chunk - 5, chunk - 1, chunk, 2 * chunk - 3}) {
        std::string text(2 * chunk + 100, 'x');
        text.replace(at, marker.size(), marker);
        write(text);
        EXPECT_TRUE(contains(marker)) << "at " << at;
        EXPECT_FALSE(contains(marker + "x>")) << "at " << at;
    }
}

TEST_F(LogSearch, ReadsLineEndsAsText) {
    std::string text(std::string(65535, 'y') + "\r\nz");
    write(text);
    EXPECT_TRUE(contains("y\nz"));  // "\r\n" split across the chunks
    EXPECT_FALSE(contains("\r"));
    EXPECT_TRUE(contains(""));
}

TEST_F(LogSearch, AMissingFileIsTheInterpretersError) {
    try {
        contains("x");
        ADD_FAILURE() << "no error";
    } catch (const RemoteError &e) {
        EXPECT_EQ(e.type_path(), "FileNotFoundError");
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + path + "'");
    }
}

}  // namespace
}  // namespace kiv::server
