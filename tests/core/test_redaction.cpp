// The one redaction of the task log: what its writer hides in every line, whoever built it, and
// what a running request adds to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/trace.h"
#include "rpc/xmlrpc.h"
#include "server/runner.h"

using namespace kiv;

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// A sink that writes every record to a task-log file, as the binding layer's native road does.
struct FileSink final : log::Sink {
    explicit FileSink(const std::string &path) : writer(path) {}
    bool enabled(std::string_view, log::Level) override { return true; }
    void emit(std::string_view name, log::Level level, std::string_view message) override {
        std::string line;
        log::format_task_line(line, name, level, message);
        writer.write(line);
    }
    log::TaskLogWriter writer;
};

}  // namespace

TEST(Redaction, HiddenValuesAreHiddenRawAndEscapedLongestFirst) {
    EXPECT_EQ(log::redacted_text("open 'C:\\\\vault\\\\k3y' or C:\\vault\\k3y", {"C:\\vault\\k3y"}),
              "open '***' or ***");
    EXPECT_EQ(log::redacted_text("got 'multi\\nl1ne' / multi\nl1ne", {"multi\nl1ne"}), "got '***' / ***");
    // A shorter value inside a longer one: the longer goes first, whatever the order given.
    EXPECT_EQ(log::redacted_text("s3cr3t-long and s3cr3t", {"s3cr3t", "s3cr3t-long"}), "*** and ***");
    // A value too short to hide anywhere is still hidden as an address's user part, where a word starts.
    EXPECT_EQ(log::redacted_text("nonnumeric port: 'pw@127.0.0.1'", {"pw"}), "nonnumeric port: '***@127.0.0.1'");
    EXPECT_EQ(log::redacted_text("mypw@host pw and", {"pw"}), "mypw@host pw and");
    EXPECT_EQ(log::redacted_text("a *** b", {"***", "**"}), "a *** b");
}

TEST(Redaction, HiddenValuesAreHiddenAtEveryEscapingDepthAndLineByLine) {
    // A representation of a representation (an error's text written by the trace as its own).
    EXPECT_EQ(log::redacted_text("KeyError: \"'C:\\\\\\\\vault\\\\\\\\k3y'\"", {"C:\\vault\\k3y"}),
              "KeyError: \"'***'\"");
    EXPECT_EQ(log::redacted_text("x 'tab\\\\tk3y' y", {"tab\tk3y"}), "x '***' y");
    // A single quote is escaped or not as the quotes around it decide, at either depth.
    EXPECT_EQ(log::redacted_text("a \"it's-k3y\" b 'it\\'s-k3y' c '\"it\\'s-k3y\"'", {"it's-k3y"}),
              "a \"***\" b '***' c '\"***\"'");
    // Each line of a multi-line value, where a line repeats it alone.
    EXPECT_EQ(log::redacted_text("line: BEGIN-k3y / line: END-k3y\r / li", {"BEGIN-k3y\r\nEND-k3y\r\nli"}),
              "line: *** / line: ***\r / li");
    // The request's values go before the text rule, whose match would cut a longer one.
    EXPECT_EQ(log::redacted_text("'--token \"ab\\\\\" cd-X\"'", {"\"ab\\\" cd-X\""}), "'--token ***'");
}

TEST(Redaction, HiddenValuesAreHiddenAtAnyDepthOfAnyMixOfEscapes) {
    // Each level written by a representation, JSON or ascii(): a backslash, a tab, both quotes, a
    // character beyond ASCII and one beyond the basic plane, escaped one level inside another.
    const std::string value = "C:\\v\tP'\"é😀-k3y";
    const std::pair<const char *, const char *> cases[] = {
        {R"('\'\\\'\\\\\\\'C:\\\\\\\\\\\\\\\\v\\\\\\\\tP\\\\\\\\\\\\\\\'"é😀-k3y\\\\\\\'\\\'\'')",
         R"('\'\\\'\\\\\\\'***\\\\\\\'\\\'\'')"},  // repr/repr/repr/repr
        {R"('"C:\\\\v\\tP\'\\"\\u00e9\\ud83d\\ude00-k3y"')", R"('"***"')"},  // json/repr
        {R"("'C:\\\\v\\tP\\'\"\\xe9\\U0001f600-k3y'")", R"("'***'")"},  // ascii/json
        {R"("\"\\\"C:\\\\\\\\v\\\\tP'\\\\\\\"\\\\u00e9\\\\ud83d\\\\ude00-k3y\\\"\"")",
         R"("\"\\\"***\\\"\"")"},  // json/json/json
        {R"('\'"\\\'\\\\\\\\\\\'C:\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\v\\\\\\\\\\\\\\\\tP\\\\\\\\\\\\\\\\\\\\\\\\\\\'\\\\"\\\\\\\\\\\\\\\\xe9\\\\\\\\\\\\\\\\U0001f600-k3y\\\\\\\\\\\'\\\'"\'')",
         R"('\'"\\\'\\\\\\\\\\\'***\\\\\\\\\\\'\\\'"\'')"},  // ascii/repr/json/ascii/repr
    };
    for (auto [in, out] : cases) EXPECT_EQ(log::redacted_text(in, {value}), out) << in;
    // A value that ends with a backslash, before the quote that closes its text at any depth.
    EXPECT_EQ(log::redacted_text(R"(got 'C:\\k3y\\' and "'C:\\\\k3y\\\\'")", {"C:\\k3y\\"}),
              R"(got '***' and "'***'")");
    // No depth is too deep: a line holds the value escaped as often as its length allows.
    const std::string tabbed = "tab\tk3y\\x";
    std::string line = tabbed;
    for (int depth = 0; depth < 10; ++depth, line = Value(line).repr())
        EXPECT_EQ(log::redacted_text("said " + line, {tabbed}).find("k3y"), std::string::npos) << depth << line;
    // A long run of escapes that start a pair of surrogates and never end one: read in one pass.
    std::string halves;
    for (int i = 0; i < 100000; ++i) halves += "\\ud800";
    EXPECT_EQ(log::redacted_text(halves + "tab\\tk3y\\\\x", {tabbed}), halves + "***");
}

TEST(Redaction, TheWalkHidesARequestsValuesBeforeTheTextRule) {
    // A hidden value holding a form of the text rule: the rule must not cut it and leave the rest.
    for (const char *v : {"S3CRET1a --token S3CRET1b", "u://x:S3CRET3a@h S3CRET3b", "S3CRET4a PASSWORD=S3CRET4b"}) {
        Value request = Value::dict();
        request.as_dict().set("password", v);
        request.as_dict().set("note", std::string("seen: ") + v);
        std::vector<std::string> values;
        log::secret_values(request, values);
        log::HidingScope hiding{log::HiddenForms(values)};
        EXPECT_EQ(log::redacted_repr(request), "{'password': ***, 'note': 'seen: ***'}") << v;
        EXPECT_EQ(log::redacted_str(Value(std::string("seen: ") + v)), "seen: ***") << v;
    }
}

TEST(Redaction, WhatTheTextRuleHidesInARequestIsOneOfItsValues) {
    Value request = Value::dict();
    request.as_dict().set("dns", "http://admin:pw@127.0.0.1");
    request.as_dict().set("options", "--secret 'a b' PASSWORD=p4ss --ask-password --token t0k");
    Value argv = Value::list({Value("--ask-password"), Value("--token"), Value("l1st")});
    request.as_dict().set("argv", argv);
    std::vector<std::string> values;
    log::secret_values(request, values);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"'a b'", "a b", "admin:pw", "l1st", "p4ss", "pw", "t0k"}));
    // A flag before another option has no value in an argument list either.
    EXPECT_EQ(log::redacted_repr(argv), "['--ask-password', '--token', ***]");
}

TEST(Redaction, AnUploadHostWithoutASchemeHidesItsUserPart) {
    Value request = Value::dict();
    request.as_dict().set("dns", "admin:pw@127.0.0.1");
    request.as_dict().set("dnsname", "git@host:repo");  // a user name alone
    request.as_dict().set("mirror", "mailto:a@b");  // not an upload host
    EXPECT_EQ(log::redacted_repr(request),
              "{'dns': '***@127.0.0.1', 'dnsname': 'git@host:repo', 'mirror': 'mailto:a@b'}");
    std::vector<std::string> values;
    log::secret_values(request, values);
    EXPECT_EQ(values, (std::vector<std::string>{"admin:pw", "pw"}));
}

TEST(Redaction, TheTaskLogWriterHidesInEveryLineWhateverBuiltIt) {
    const std::string path = ::testing::TempDir() + "kiv_redaction_writer.log";
    std::remove(path.c_str());
    const std::string head = "2026-01-02 03:04:05,678: x: INFO: ";
    {
        log::TaskLogWriter w(path);
        w.write("2026-01-02 03:04:05,678: tavrin.kivreport.writers: DEBUG: No testcase module declared for "
                "section Testcase(id='--token=j1d').\n");
        // A record of the interpreter's road, in a format of its own, with its traceback.
        w.write("ERROR| failed\nTraceback (most recent call last):\n  run --password tb-s3cr3t\n");
        {
            log::HidingScope outer(log::HiddenForms({"2026", "0ut3r-value"}));
            {
                log::HidingScope none(log::HiddenForms{});
                log::HidingScope inner(log::HiddenForms({"1nn3r-value"}));
                w.write(head + "0ut3r-value 1nn3r-value 2026\n");
            }
            w.write(head + "0ut3r-value 1nn3r-value\n");
        }
        w.write(head + "0ut3r-value\n");
    }
    EXPECT_EQ(read_file(path), "2026-01-02 03:04:05,678: tavrin.kivreport.writers: DEBUG: No testcase module declared "
                               "for section Testcase(id='--token=***').\n"
                               "ERROR| failed\nTraceback (most recent call last):\n  run --password ***\n" +
                                   head + "*** *** ***\n" + head + "*** 1nn3r-value\n" + head + "0ut3r-value\n");
}

TEST(Redaction, EveryLineOfAServedRequestHidesWhatItHides) {
    const std::string path = ::testing::TempDir() + "kiv_redaction_served.log";
    std::remove(path.c_str());
    FileSink sink(path);
    log::set_sink(&sink);
    {
        server::Runner r(false);
        r.out = [](std::string_view) {};
        auto kwargs = [] {
            Value d = Value::dict();
            d.as_dict().set("clienthost", "h");
            d.as_dict().set("pid", "1");
            return d;
        };
        r.call("register_client", {Value("h"), Value("1"), Value("none"), Value("0")});
        Value suite = kwargs();
        for (const char *k : {"name", "submitter", "user", "archivefile"}) suite.as_dict().set(k, "x");
        r.call("start_testsuite", {suite});
        Value request = kwargs();
        request.as_dict().set("password", "C:\\vault\\k3y");
        request.as_dict().set("tcid", "C:\\vault\\k3y --token=ab'cdX");
        std::string body;
        rpc::encode_call(body, "get_tc_result", {request});
        std::string answer = r.dispatch(body);
        EXPECT_NE(answer.find("k3y"), std::string::npos);  // the caller's answer keeps its text
    }
    log::set_sink(nullptr);
    sink.writer.close();
    std::string log = read_file(path);
    EXPECT_NE(log.find("Arguments are: "), std::string::npos);
    EXPECT_NE(log.find("answered with fault"), std::string::npos);
    EXPECT_EQ(log.find("k3y"), std::string::npos) << log;
    EXPECT_EQ(log.find("cdX"), std::string::npos) << log;
}
