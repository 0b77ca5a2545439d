// The test-management report with the core alone: a recording port stands in for the package, so
// the order of the calls, what each receives, and what a failure leaves behind can be seen.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "log/log.h"
#include "server/runner.h"
#include "server/vanta.h"

using namespace kiv;
using namespace kiv::server;

namespace {

/// Records every call as one line; fails where it is told to.
class RecordingPort : public VantaPort {
public:
    // One list takes the lines of all three methods, so a test can compare the order between
    // records, the file and the upload, not just within one kind of call.
    std::vector<std::string> calls;
    bool fail_result = false, fail_upload = false;
    std::string upload_error = "connection refused";

    // The call is noted before a result is refused, so a failing record still shows in calls. The
    // id is added only where the fields hold one, which gives "result tc1.s1" but plain "global"
    // and "summary". The answer is a dict holding the same fields.
    Value make_record(VantaRecord kind, const Dict &fields) override {
        const char *name = kind == VantaRecord::Global ? "global" : kind == VantaRecord::Result ? "result" : "summary";
        const Value *id = fields.find("id");
        calls.push_back(std::string(name) + (id ? " " + id->str() : ""));
        if (kind == VantaRecord::Result && fail_result) throw RemoteError("TypeError", "bad record");
        Value d = Value::dict();
        d.as_dict() = fields;
        return d;
    }
    // Of the values handed over, only the number of results is kept, so "write /logs run7 2"
    // stands for folder, prefix and two result records.
    void write_file(const std::string &logsdir, const std::string &prefix, const Value &, const Value &results,
                    const Value &) override {
        calls.push_back("write " + logsdir + " " + prefix + " " + std::to_string(results.as_list().items.size()));
    }
    // Arguments are noted by repr, which keeps None and an empty text apart and puts quotes around
    // strings. Extras follow as key=value. The line is stored before the failure is thrown, so a
    // refused upload is still on record.
    void call_importer(const std::vector<Value> &args, const Dict &extra) override {
        std::string line = "upload";
        for (const Value &a : args) line += " " + a.repr();
        for (auto &[k, v] : extra.items) line += " " + k + "=" + v.repr();
        calls.push_back(line);
        if (fail_upload) throw RemoteError("OSError", upload_error);
    }
};

/// Keeps each line as the task log's writer writes it: redacted, with what the request hides.
struct RecordingSink : log::Sink {
    std::vector<std::string> lines;
    // Every level is let through, so a missing line means it was not logged rather than filtered
    // out.
    bool enabled(std::string_view, log::Level) override { return true; }
    // The level's number leads the line, so one search can check severity and wording together, as
    // in "20 Uploading results".
    void emit(std::string_view, log::Level level, std::string_view message) override {
        std::string line = std::to_string(int(level)) + " ";
        log::append_task_text(line, message);
        lines.push_back(std::move(line));
    }
};

// Every request carries the client host and pid that SetUp registers, so the calls made with it
// all speak for the same client.
Value kwargs(std::initializer_list<std::pair<const char *, Value>> items) {
    Value d = Value::dict();
    d.as_dict().set("clienthost", "h");
    d.as_dict().set("pid", "1");
    for (auto &[k, v] : items) d.as_dict().set(k, v);
    return d;
}

class VantaReport : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_sink(&sink);
        set_vanta_port(&port);
        // The runner has to be made after this: its table of methods is settled at construction,
        // as the last test shows with a second runner made while the flag is off.
        set_available(Needs::TestManagement, true);
        runner = std::make_unique<Runner>();
        Runner &run = *runner;
        std::string log = ::testing::TempDir() + "kiv_vanta.log";
        // Leaves an empty file behind, so the log path given to the script, the test case and the
        // subtest names a file that exists.
        std::ofstream(log) << "";
        // Nothing is written under this folder by the recording port, which just notes the path.
        run.state.logsdir = "/logs";
        // The starts go from the outside in, and the subtest is stopped before its test case. That
        // leaves two finished sections, s1 and tc1, which become the two result records the tests
        // count, while script, job and suite are still open when the report is asked for.
        run.call("register_client", {Value("h"), Value("1"), Value("none"), Value("0")});
        run.call("start_testsuite",
                 {kwargs({{"name", "job"}, {"submitter", "sub"}, {"user", "u"}, {"archivefile", "a"}})});
        run.call("start_jobrun", {kwargs({})});
        run.call("start_testscript", {kwargs({{"logfilepath", log}})});
        run.call("start_testcase", {kwargs({{"tcid", "tc1"}, {"logfilepath", log}})});
        run.call("start_subtest", {kwargs({{"subtcid", "s1"}, {"logfilepath", log}})});
        run.call("stop_subtest", {kwargs({})});
        run.call("stop_testcase", {kwargs({})});
    }
    // The port and the sink are members of the fixture and end with it, so the global pointers to
    // them must be cleared here, or the next user would follow them into freed memory.
    void TearDown() override {
        set_available(Needs::TestManagement, false);
        set_vanta_port(nullptr);
        log::set_sink(nullptr);
    }
    bool logged(std::string_view text) const {
        for (auto &l : sink.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // Members are destroyed in reverse order, so the runner goes before the sink and the port it
    // was used with.
    RecordingSink sink;
    RecordingPort port;
    std::unique_ptr<Runner> runner;  // made once the package counts as available
    Runner &r() { return *runner; }
};

}  // namespace

TEST_F(VantaReport, RecordsAreBuiltWholeBeforeTheFileAndTheUploadComesLast) {
    Value got = r().call("generate_vanta_report",
                         {kwargs({{"filename", "run7"}, {"post", true}, {"folder", "f"}, {"project", "p"}})});
    ASSERT_TRUE(got.is_bool());
    EXPECT_TRUE(got.as_bool());
    // The subtest's record comes before that of its test case. In the upload line the path is the
    // folder, the prefix and ".results"; 'sub' is the submitter given when the suite started, 'f'
    // is the folder from the request, and project, which has no place among the positional
    // arguments, travels by keyword.
    EXPECT_EQ(port.calls,
              (std::vector<std::string>{"global", "result tc1.s1", "result tc1", "summary", "write /logs run7 2",
                                        "upload '/logs/run7.results' '' 'sub' None 'f' None None project='p'"}));
    EXPECT_TRUE(logged("20 Uploading results to VANTA. Might take some time..."));
}

TEST_F(VantaReport, WithoutPostNothingIsUploaded) {
    // A post of 0 counts as no. The answer is then None, which a caller can tell from the true or
    // false of an upload that was tried.
    EXPECT_TRUE(r().call("generate_vanta_report", {kwargs({{"post", 0}, {"dns", "x"}})}).is_none());
    // Without a filename in the request the prefix is "vanta".
    EXPECT_EQ(port.calls.back(), "write /logs vanta 2");
    EXPECT_FALSE(logged("Uploading"));
}

TEST_F(VantaReport, AFailedUploadIsLoggedWithoutItsSecretsAndAnsweredFalse) {
    port.fail_upload = true;
    port.upload_error = "refused for token hunter22";
    // The token sent with the request is the same text the port puts in its error, so the log line
    // must mask it. The failure is answered with false and does not reach the caller as an
    // exception.
    Value got = r().call("generate_vanta_report", {kwargs({{"post", true}, {"api_token", "hunter22"}})});
    ASSERT_TRUE(got.is_bool());
    EXPECT_FALSE(got.as_bool());
    EXPECT_TRUE(logged("40 Uploading results to VANTA failed: refused for token ***"));
    EXPECT_FALSE(logged("hunter22"));
}

TEST_F(VantaReport, ARecordThatCannotBeBuiltLeavesNoFile) {
    port.fail_result = true;
    EXPECT_THROW(r().call("generate_vanta_report", {kwargs({{"post", true}})}), RemoteError);
    // rfind with position 0 matches only at the start of the line, so npos means that the line is
    // no write. Unlike a failed upload, the record's error passes through to the caller.
    for (auto &c : port.calls) EXPECT_EQ(c.rfind("write", 0), std::string::npos) << c;
}

TEST_F(VantaReport, ABadPrefixIsRefusedBeforeAnything) {
    // A parent step, a folder separator and a number are among the refused prefixes. No call at
    // all is recorded, not even the global record, so the check comes before any building.
    for (Value bad : {Value("../x"), Value("a/b"), Value(""), Value(".."), Value(3)}) {
        EXPECT_THROW(r().call("generate_vanta_report", {kwargs({{"filename", bad}})}), ArgumentError) << bad.repr();
    }
    EXPECT_TRUE(port.calls.empty());
}

TEST_F(VantaReport, WithoutThePackageTheMethodsDoNotExist) {
    set_available(Needs::TestManagement, false);
    // Made with the flag off, so it lacks the three methods, while the fixture's runner, made with
    // the flag on, keeps them even now.
    Runner without;
    for (const char *name : {"generate_vanta_report", "generate_vanta_results", "get_vanta_resultrecord"}) {
        EXPECT_NE(r().dispatcher.methods.find(name), nullptr) << name;
        EXPECT_EQ(without.dispatcher.methods.find(name), nullptr) << name;
    }
    // A port that was never installed fails the call rather than the server.
    set_vanta_port(nullptr);
    try {
        r().call("generate_vanta_results", {});
        FAIL() << "no error";
    } catch (const RemoteError &e) {
        EXPECT_EQ(e.type_path(), "AttributeError");
    }
}
