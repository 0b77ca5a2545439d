// The queries on the core alone (also run under the sanitizers): the step walk, the task-log search
// across its read chunks, and the refusal of a step tree that loops.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "element_helpers.h"
#include "elements/names.h"
#include "elements/testscript.h"
#include "elements/testsuite.h"
#include "elements/testsuite/jobrun.h"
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
        r.call("start_testsuite", {req({{"name", Value("j")}, {"submitter", Value("s")}, {"user", Value("u")},
                                        {"archivefile", Value("a")}})});
        r.call("start_jobrun", {req()});
        r.call("start_testscript", {req({{"logfilepath", Value("/dev/null")}, {"taskid", Value("T")}})});
        r.call("start_testcase", {req({{"tcid", Value("tc")}, {"logfilepath", Value("/dev/null")}})});
        r.call("start_testsegment", {req({{"sectionid", Value("sec")}, {"logfilepath", Value("/dev/null")}})});
        for (int i = 0; i < depth; ++i)
            r.call("start_teststage", {req({{"id", Value(std::to_string(i))}, {"index", Value(std::to_string(i))},
                                            {"logfilepath", Value("/dev/null")}, {"name", Value("s")},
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
