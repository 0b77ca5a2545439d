// The report files of a run, on a run built through the server's own requests: the JUnit suites
// handed to the writer port, the summary document, the badge page, and the files' replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <unistd.h>

#include "elements/names.h"
#include "elements/results/summary.h"
#include "elements/testsuite.h"
#include "errors/errors.h"
#include "server/runner.h"
#include "value/clock.h"
#include "writers/reports.h"

using namespace kiv;
using namespace kiv::server;
using namespace kiv::writers;

namespace {

/// Keeps what the writer was handed and answers a fixed document.
class RecordingWriter final : public JunitWriter {
public:
    // Holds the suites of the latest call; an earlier hand-over is replaced.
    std::vector<JunitSuite> seen;
    std::string to_xml(const std::vector<JunitSuite> &suites) override {
        seen = suites;
        return "<testsuites/>";
    }
};

struct InstalledWriter {
    RecordingWriter w;
    // Installing in the constructor and clearing in the destructor means the global pointer is
    // reset even when a failed ASSERT leaves the test early, and before w itself is gone.
    InstalledWriter() { set_junit_writer(&w); }
    ~InstalledWriter() { set_junit_writer(nullptr); }
};

struct FixedClock {
    // The fixed time is global too, so the destructor lifts it again for the tests that follow.
    explicit FixedClock(DateTime t) { set_fixed_time(t); }
    ~FixedClock() { set_fixed_time(std::nullopt); }
};

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kivwriters.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // The names are gathered before the first unlink, so the folder is not changed while
        // readdir walks it. The files have to go first because rmdir removes only an empty folder.
        std::vector<std::string> names = list();
        for (auto &n : names) ::unlink((path + "/" + n).c_str());
        ::rmdir(path.c_str());
    }
    // readdir promises no order, so the names are sorted to let tests compare the whole content of
    // the folder with a fixed list. A folder that cannot be opened gives an empty list.
    std::vector<std::string> list() const {
        std::vector<std::string> names;
        if (DIR *d = ::opendir(path.c_str())) {
            while (dirent *e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Read in binary, so the comparison is byte for byte. A file that is not there reads as empty
    // text.
    std::string read(const std::string &name) const {
        std::ifstream f(path + "/" + name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

// Adds the host and pid registered in SetUp to whatever the request needs.
Value kw(std::initializer_list<std::pair<const char *, Value>> items) {
    Value d = Value::dict();
    d.as_dict().set("clienthost", Value("h"));
    d.as_dict().set("pid", Value("1"));
    for (auto &[k, v] : items) d.as_dict().set(k, v);
    return d;
}

// A result travels as a dict inside the request: "passed" becomes result = {value: passed}.
Value result(const char *value) {
    Value d = Value::dict();
    d.as_dict().set("value", Value(value));
    return kw({{"result", d}});
}

Value module_extra(const char *module) {
    Value d = Value::dict();
    d.as_dict().set("module", Value(module));
    return d;
}

class Writers : public ::testing::Test {
protected:
    // Declared before the runner, so time stands still from the runner's construction until after
    // its end. Start and stop times are therefore equal and the run time is zero.
    FixedClock clock{DateTime{2024, 5, 1, 8, 0, 0, 0, std::nullopt}};
    Runner r;
    TempDir dir;
    void SetUp() override {
        r.state.logsdir = dir.path;
        // One byte is enough to make the log file exist. It also shows up as run.log in each
        // listing of the folder below.
        std::ofstream(dir.path + "/run.log").put('x');
        r.call("register_client", {Value("h"), Value("1"), Value("none"), Value("0")});
        // The name holds <, > and & on purpose: the badge page and the summary must both escape
        // it.
        r.call("start_testsuite", {kw({{"name", Value("job <1> & co")},
                                       {"submitter", Value("s")},
                                       {"user", Value("u")},
                                       {"archivefile", Value("")}})});
        r.call("start_jobrun", {kw({})});
    }
    // Only starts the script. A test that wants a second one stops the first itself.
    void script(const char *taskid) {
        r.call("start_testscript", {kw({{"logfilepath", Value(dir.path + "/run.log")}, {"taskid", Value(taskid)}})});
    }
    // Runs one test case from start to stop. A null value stops it without any result, and a null
    // module leaves the section without a declared module.
    void testcase(const char *tcid, const char *value, const char *module = nullptr) {
        Value start = kw({{"tcid", Value(tcid)}, {"logfilepath", Value(dir.path + "/run.log")}});
        r.call("start_testcase", {start});
        if (module) {
            // The client's context is the running test case only between its start and its stop,
            // so the module has to be set here.
            Element *tc = r.clients.get_client_ctx(Value("h"), Value("1")).as_element();
            tc->set(sym::extra, module_extra(module));
        }
        r.call("stop_testcase", {value ? result(value) : kw({})});
    }
};

}  // namespace

TEST(PadNumber, FillsToThreeCharacters) {
    // Zeros go between the sign and the digits, so -5 becomes "-05", and the sign counts towards
    // the three characters. Text is padded like a number, and anything of three characters or
    // more, such as 1000 or "abcd", is left as it is.
    struct Case {
        Value in;
        const char *out;
    } cases[] = {{Value(int64_t(7)), "007"},  {Value(int64_t(42)), "042"}, {Value(int64_t(1000)), "1000"},
                 {Value(int64_t(-5)), "-05"}, {Value("9"), "009"},         {Value("abcd"), "abcd"},
                 {Value(""), "000"}};
    for (const Case &c : cases) EXPECT_EQ(pad_number(c.in), c.out) << c.in.repr();
}

TEST_F(Writers, EveryResultGetsTheEntryThatKeepsItFromReadingAsPassed) {
    InstalledWriter junit;
    script("task-1");
    // Passed and passx are the two results without an entry. A word the writer does not know, such
    // as "whatever", is reported as an error, so it cannot slip through as a pass; a test case
    // stopped with no result at all counts as skipped.
    struct Row {
        const char *value;
        JunitEntry entry;
        const char *message;
    } rows[] = {{"passed", JunitEntry::None, ""},
                {"passx", JunitEntry::None, ""},
                {"failed", JunitEntry::Failure, "Test failed"},
                {"errored", JunitEntry::Error, "Test errored"},
                {"aborted", JunitEntry::Error, "Test aborted"},
                {"skipped", JunitEntry::Skipped, "Test skipped"},
                {"blocked", JunitEntry::Skipped, "Test blocked"},
                {"never_ran", JunitEntry::Skipped, "Test never_ran"},
                {"unknown", JunitEntry::Error, "Test unknown"},
                {"whatever", JunitEntry::Error, "Test whatever"},
                {nullptr, JunitEntry::Skipped, "Test result not set"}};
    int i = 0;
    // The ids run from tc0 to tc10 in the order of the rows, so case k of the suite can be checked
    // against row k.
    for (const Row &row : rows) testcase(("tc" + std::to_string(i++)).c_str(), row.value);
    r.call("generate_xunit", {kw({{"zoryx_url", Value("http://x/run")}})});
    ASSERT_EQ(junit.w.seen.size(), 1u);
    const JunitSuite &s = junit.w.seen[0];
    EXPECT_EQ(s.name, "001_task-1");  // no section declares a module: the task id
    ASSERT_EQ(s.cases.size(), std::size(rows));
    for (size_t k = 0; k < s.cases.size(); ++k) {
        const JunitCase &c = s.cases[k];
        EXPECT_EQ(c.entry, rows[k].entry) << k;
        EXPECT_EQ(c.message, rows[k].message) << k;
        // The link text goes with an entry: a passing case has empty output, and the others end in
        // the address given as zoryx_url.
        EXPECT_EQ(c.output,
                  rows[k].entry == JunitEntry::None ? "" : " Please see the result link to view the log: http://x/run")
            << k;
        EXPECT_EQ(c.stdout_text, "# FIXME: fill this with the STDOUT of the test run");
    }
    EXPECT_EQ(s.cases[0].name, "001_tc0");  // a test case started without a name is named by its id
}

TEST_F(Writers, SuitesAreNamedByTheirOneModuleAndCasesWalkTheFixedOrder) {
    InstalledWriter junit;
    script("t1");
    r.call("start_commonsetup", {kw({{"logfilepath", Value(dir.path + "/run.log")}})});
    r.call("stop_commonsetup", {kw({})});
    // This module and the one of test case b differ in full but share the last part, test_x, so
    // the script still has one module name to go by.
    testcase("a", "passed", "suites.net.test_x");
    r.call("start_commonverify", {kw({{"logfilepath", Value(dir.path + "/run.log")}})});
    r.call("stop_commonverify", {kw({})});
    testcase("b", "passed", "other.test_x");
    // The script is closed before the next one starts, so t1, t2 and t3 become three suites side
    // by side.
    r.call("stop_testscript", {kw({})});
    script("t2");
    // Two different last parts, test_y and test_z, leave no single module name, so the suite falls
    // back to the task id and is called 002_t2.
    testcase("c", "passed", "a.test_y");
    testcase("d", "passed", "a.test_z");
    r.call("stop_testscript", {kw({})});
    // A script with no sections still yields a suite, with an empty list of cases and its own
    // number.
    script("t3");
    r.call("generate_xunit", {kw({})});
    ASSERT_EQ(junit.w.seen.size(), 3u);
    // The undeclared common sections do not count: the declared names share their last part.
    EXPECT_EQ(junit.w.seen[0].name, "001_test_x");
    EXPECT_EQ(junit.w.seen[1].name, "002_t2");
    EXPECT_EQ(junit.w.seen[2].name, "003_t3");
    EXPECT_TRUE(junit.w.seen[2].cases.empty());
    ASSERT_EQ(junit.w.seen[0].cases.size(), 4u);
    // Common setup, common verify, then the test cases, whatever the order they ran in.
    EXPECT_EQ(junit.w.seen[0].cases[0].name, "001_commonSetup");
    EXPECT_EQ(junit.w.seen[0].cases[1].name, "002_commonVerify");
    // The request gave no address, so the text ends in None. The common setup was stopped without
    // a result, which is why it has an entry and a link text at all.
    EXPECT_EQ(junit.w.seen[0].cases[0].output, " Please see the result link to view the log: None");
}

TEST_F(Writers, WithoutAJunitWriterTheRequestFailsAndWritesNothing) {
    script("t1");
    try {
        r.call("generate_xunit", {kw({})});
        FAIL() << "no error";
    } catch (const RemoteError &e) {
        // The caller sees the absent writer as a NameError, and the listing below shows that no
        // report file was begun.
        EXPECT_EQ(e.type_path(), "NameError");
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"run.log"});
}

TEST_F(Writers, TheBadgePageEscapesTheNameAndLinksOnlyWebAddresses) {
    InstalledWriter junit;
    script("t1");
    // Two of three passed, so the page has to show P: 2, F: 1 and a rate of 2 / 3 = 66.67%. The
    // script need not be stopped for these counts.
    testcase("a", "passed");
    testcase("b", "failed");
    testcase("c", "passed");
    Element &suite = *r.state.suite();  // the stops counted two passed and one failed test case
    // Without an address, or with one of another scheme such as javascript:, the name stands as
    // plain text. The scheme is matched whatever its case, so HTTPS is linked, and the & and
    // quotes in it are escaped so that they cannot end the href attribute.
    struct Case {
        Value url;
        std::string title;
    } cases[] = {{Value(), "job &lt;1&gt; &amp; co"},
                 {Value(""), "job &lt;1&gt; &amp; co"},
                 {Value("javascript:alert(1)"), "job &lt;1&gt; &amp; co"},
                 {Value("HTTPS://h/r?a=1&b=\"2\""),
                  "<a href=\"HTTPS://h/r?a=1&amp;b=&quot;2&quot;\">job &lt;1&gt; &amp; co</a>"}};
    for (const Case &c : cases) {
        std::string page = badge_page(suite, c.url);
        std::vector<std::string> lines;
        std::stringstream ss(page);
        // getline drops the line ends, so the indexes below count from zero: lines[15] is the
        // sixteenth line of the page. The check that the page does not end in a newline needs the
        // whole text, as the split would not show it.
        for (std::string l; std::getline(ss, l);) lines.push_back(l);
        ASSERT_EQ(lines.size(), 24u);
        EXPECT_NE(page.back(), '\n');
        EXPECT_EQ(lines[15], "                " + c.title + " (P: 2, Px: 0,");
        EXPECT_EQ(lines[16], "                         F: 1,");
        EXPECT_EQ(lines[19], "                <br /><b>Success Rate</b>: 66.67%");
        EXPECT_EQ(lines[11], "                           \"" + badge_image_url() + "\"");
    }
}

TEST_F(Writers, TheSummaryFileHoldsTheSuiteFieldByField) {
    // No script ran, so every count is 0 and the success rate is 0.0 rather than a division by
    // zero. Both stops happen under the fixed clock, which makes start and stop time the same.
    r.call("stop_jobrun", {kw({})});
    r.call("stop_testsuite", {kw({})});
    Element &suite = *r.state.suite();
    // Set straight on the suite after its stop, because SetUp started it with an empty archive
    // name. The summary reads the field when it is rendered.
    suite.set(sym::archivefile, Value("run.zip"));
    std::string text = results_summary(suite);
    // The whole document is compared, so the order of the elements, the indentation and the
    // closing newline are all part of what is checked. Fields without a value appear as empty
    // elements, such as <image/> and <testbed/>.
    EXPECT_EQ(text, "<?xml version=\"1.0\" ?>\n"
                    "<jobSummary archiveFilename=\"run.zip\" brixTreePath=\"\">\n"
                    "  <jobName>job &lt;1&gt; &amp; co</jobName>\n"
                    "  <image/>\n"
                    "  <aborted>0</aborted>\n  <passed>0</passed>\n  <passx>0</passx>\n  <failed>0</failed>\n"
                    "  <blocked>0</blocked>\n  <skipped>0</skipped>\n  <errored>0</errored>\n  <unknown>0</unknown>\n"
                    "  <never_ran>0</never_ran>\n  <total>0</total>\n  <success_rate>0.0</success_rate>\n"
                    "  <starttime>2024-05-01T08:00:00</starttime>\n"
                    "  <stoptime>2024-05-01T08:00:00</stoptime>\n"
                    "  <runtime>0:00:00</runtime>\n"
                    "  <testbed/>\n  <release/>\n  <submitter>s</submitter>\n  <user>u</user>\n"
                    "  <debugProfile>0</debugProfile>\n"
                    "  <host/>\n"
                    "</jobSummary>\n");
}

TEST_F(Writers, BothXmlFilesAreReplacedWholeAndAMissingFolderLeavesNothing) {
    script("t1");
    testcase("a", "passed");
    r.call("generate_xml_reports", {kw({})});
    // The exact listing also shows that replacing the files leaves no helper file beside them.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"ResultsDetails.xml", "ResultsSummary.xml", "run.log"}));
    // The file is held against a fresh rendering of the same report, so content and length must
    // both match what the state holds now.
    EXPECT_EQ(dir.read("ResultsDetails.xml"), results_details(*r.state.report));
    // A further result changes the report, so the second request has to put new text in place of
    // the old in both files.
    testcase("b", "failed");
    r.call("generate_xml_reports", {kw({})});
    EXPECT_EQ(dir.read("ResultsDetails.xml"), results_details(*r.state.report));
    EXPECT_EQ(dir.read("ResultsSummary.xml"), results_summary(*r.state.suite()));

    // Points the run at a folder that does not exist. The error names ResultsDetails.xml, so that
    // file is the one whose writing fails first.
    r.state.logsdir = dir.path + "/missing";
    try {
        r.call("generate_xml_reports", {kw({})});
        FAIL() << "no error";
    } catch (const RemoteError &e) {
        EXPECT_EQ(e.type_path(), "FileNotFoundError");
        EXPECT_NE(std::string(e.what()).find("missing/ResultsDetails.xml"), std::string::npos) << e.what();
    }
    // The failed request has neither made the missing folder nor added or removed a file in the
    // existing one.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"ResultsDetails.xml", "ResultsSummary.xml", "run.log"}));
}
