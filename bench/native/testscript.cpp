// Builds a test script of CASES test cases, each with one section of STEPS steps (every step with its
// cross reference, log slice and result), natively and as the server's requests would: a look-up of
// the id, the add operation with the request's keys, the link to the parent, the stop. Then writes
// the report with the pretty writer (and, given a second path, with the compact writer).
// Prints one line: build seconds, live bytes per test case, pretty-write seconds, peak RSS bytes,
// microseconds per test-case start among the first ten and the last ten, microseconds per step
// start at the tenth and at the ten-thousandth step of one section.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "elements/testscript.h"
#include "elements/testscript/testoutcome.h"
#include "elements/testscript/testsegment.h"
#include "elements/testsuite.h"
#include "elements/testsuite/jobrun.h"
#include "elements/toplevel/kivreport_top.h"
#include "heap.h"
#include "requests.h"
#include "xml/writer.h"

using namespace kiv;
using kiv::bench::dict;
using kiv::bench::step_request;
using Clock = std::chrono::steady_clock;

namespace {

using kiv::bench::peak_rss;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

/// One test case as its requests build it; the time of the test case's own start goes to `start_us`.
void add_case(TestScript &script, long c, long steps, double *start_us) {
    std::string tcid = "tc" + std::to_string(c);
    Dict start = dict({{"tcid", Value(tcid)},
                       {"name", Value("Test case " + std::to_string(c))},
                       {"logfilepath", Value("/logs/run.log")},
                       {"pid", Value("4242")},
                       {"clienthost", Value("host1")}})
                     .as_dict();
    auto t = Clock::now();
    if (script.get_testcase(Value(tcid))) std::abort();  // ids are unique here
    auto *tc = static_cast<TestOutcome *>(script.add_testcase(start));
    tc->set_parent(&script);
    if (start_us) *start_us += seconds_since(t) * 1e6;
    auto *sec = static_cast<TestSegment *>(
        tc->add_testsegment(dict({{"sectionid", Value("body")}, {"logfilepath", Value("/logs/run.log")}}).as_dict()));
    sec->set_parent(tc);
    for (long s = 0; s < steps; ++s) {
        Dict req = step_request(c, s);
        if (sec->get_teststage(*req.find("id"))) std::abort();
        Element *st = sec->add_teststage(req);
        st->set_parent(sec);
        st->stop();
    }
    sec->stop();
    tc->set_args(dict({{"result", dict({{"value", Value("passed")}, {"mode", Value("auto")}})}}).as_dict());
    tc->stop();
}

/// Microseconds per step start (look-up, add, link) around step `at` of one section.
double step_start_us(long at) {
    Ref<TestSegment> sec(new TestSegment(Args{Value("body")}));
    double us = 0;
    for (long s = 0; s < at; ++s) {
        Dict req = step_request(0, s);
        auto t = Clock::now();
        if (sec->get_teststage(*req.find("id"))) std::abort();
        sec->add_teststage(req)->set_parent(sec.get());
        if (s >= at - 10) us += seconds_since(t) * 1e6;
    }
    return us / 10;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CASES STEPS PRETTY.xml [COMPACT.xml]\n", argv[0]);
        return 2;
    }
    long cases = std::atol(argv[1]), steps = std::atol(argv[2]);
    Ref<KivReport> report(new KivReport());
    size_t heap_before = bench::live_heap_bytes();
    auto t0 = Clock::now();
    Ref<TestScript> script(new TestScript(Args{Value("/logs/run.log"), Value(1)}));
    double first_us = 0, last_us = 0;
    for (long c = 0; c < cases; ++c)
        add_case(*script, c, steps, c < 10 ? &first_us : c >= cases - 10 ? &last_us : nullptr);
    double build = seconds_since(t0);
    size_t heap_after = bench::live_heap_bytes();

    // The script under the suite's job run, as the writers find it.
    Element *jobrun = element_field(*element_field(*report, sym::testsuite), sym::jobrun);
    if (!jobrun) std::abort();
    append_item(*jobrun, sym::testscripts, script.get());
    script->set_parent(jobrun);

    auto t1 = Clock::now();
    report->write_pretty(argv[3]);
    double write = seconds_since(t1);
    long peak = peak_rss();
    if (argc > 4)
        xml::write_file_atomic(argv[4], [&](xml::Output &out) {
            xml::CompactWriter w(out);
            report->generate_dom(w);
        });
    std::printf("%f %f %f %ld %f %f %f %f\n", build, double(heap_after - heap_before) / double(cases), write, peak,
                first_us / 10, last_us / 10, step_start_us(10), step_start_us(10000));
    return 0;
}
