// Builds a run of CASES test cases, each with one section of STEPS steps, through the server's own
// request handlers (start and stop requests with their checks, called in-process), then answers
// get_summary_test and get_rerun_info as XML-RPC documents, as the server does for a request body.
// Prints one line: build seconds, then for each query the best seconds of ROUNDS answers and the
// answer's bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/runner.h"

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Adds the identity keys to the given items. They must match the host and process id that main
// passes to register_client, here h and 1.
Value request(std::initializer_list<std::pair<const char *, Value>> items) {
    Value d = Value::dict();
    d.as_dict().set("clienthost", Value("h"));
    d.as_dict().set("pid", Value("1"));
    for (const auto &[k, v] : items) d.as_dict().set(k, v);
    return d;
}

// Wraps the value as a nested dictionary under result, the form used here by the stop requests of
// steps, sections and test cases.
Value result(const char *value) {
    Value r = Value::dict();
    r.as_dict().set("value", Value(value));
    return request({{"result", r}});
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CASES STEPS ROUNDS\n", argv[0]);
        return 2;
    }
    long cases = std::atol(argv[1]), steps = std::atol(argv[2]), rounds = std::atol(argv[3]);
    server::Runner r;
    // Registration comes before the clock starts, so it is not in the build time.
    r.call("register_client", {Value("h"), Value("1"), Value("none"), Value("0")});
    const Value log("/dev/null");
    auto t0 = Clock::now();
    // The starts go from the outside in: suite, job run, script, then the test cases. These three
    // are not stopped, so the queries are answered while the run is still open.
    r.call("start_testsuite",
           {request(
               {{"name", Value("j")}, {"submitter", Value("s")}, {"user", Value("u")}, {"archivefile", Value("a")}})});
    r.call("start_jobrun", {request({})});
    r.call("start_testscript", {request({{"logfilepath", log}, {"taskid", Value("T")}})});
    for (long c = 0; c < cases; ++c) {
        // The loop counter makes each id distinct: tc0, tc1 and so on.
        r.call("start_testcase", {request({{"tcid", Value("tc" + std::to_string(c))},
                                           {"logfilepath", log},
                                           {"description", Value("checks port " + std::to_string(c))}})});
        r.call("start_testsegment", {request({{"sectionid", Value("sec")}, {"logfilepath", log}})});
        for (long s = 0; s < steps; ++s) {
            r.call("start_teststage", {request({{"id", Value(std::to_string(s))},
                                                {"index", Value(std::to_string(s))},
                                                {"logfilepath", log},
                                                {"name", Value("step " + std::to_string(s))},
                                                {"continue_", Value(true)}})});
            // Each step is stopped before the next one starts, and the section before its test
            // case, so requests close in the reverse order of opening.
            r.call("stop_teststage", {result("passed")});
        }
        r.call("stop_testsegment", {result("passed")});
        // Every fifth case fails, starting with the first: of ten cases, tc0 and tc5. The answers
        // thus cover both results.
        r.call("stop_testcase", {result(c % 5 ? "passed" : "failed")});
    }
    double build = seconds_since(t0);
    std::printf("%f", build);
    for (const char *method : {"get_summary_test", "get_rerun_info"}) {
        std::string body = std::string("<?xml version='1.0'?>\n<methodCall>\n<methodName>") + method +
                           "</methodName>\n<params>\n<param>\n<value><struct>\n</struct></value>\n</param>\n"
                           "</params>\n</methodCall>\n";
        // Larger than any real time, so the first round replaces it. Keeping the smallest time
        // reduces the effect of other load on the machine.
        double best = 1e300;
        size_t size = 0;
        for (long i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            // The timed part runs from the request text to the finished reply text; the fault
            // check comes after the clock is read.
            std::string answer = r.dispatch(body);
            double took = seconds_since(t);
            // Only the first 300 characters are searched, which avoids scanning a large answer in
            // full.
            if (std::string_view(answer).substr(0, 300).find("<fault>") !=
                std::string_view::npos) {  // a fault comes first
                std::fprintf(stderr, "%s answered a fault: %.400s\n", method, answer.c_str());
                return 1;
            }
            best = took < best ? took : best;
            size = answer.size();
        }
        // Continues the line begun with the build time; the newline follows after both queries.
        std::printf(" %f %zu", best, size);
    }
    std::printf("\n");
    return 0;
}
