// Builds a ResultsDetails-shaped tree natively, as the server does, and writes it with the pretty
// writer. Prints: write seconds, peak RSS bytes, RSS bytes before writing, RSS bytes before building,
// heap bytes in use by the tree.
//
// Shapes: `bench` (test cases with three fields and steps with four, as the first benchmark had it)
// and `real` (the unit of a large run: test cases with eleven fields, each with ten steps of ten
// fields: texts short and long, integers, date-times with microseconds, spans, one or two
// attributes, the parent link).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "element/symbol.h"
#include "elements/infra.h"
#include "elements/names.h"
#include "elements/testscript.h"
#include "elements/testsuite.h"
#include "elements/toplevel/kivreport_top.h"
#include "heap.h"

using namespace kiv;

namespace {

/// Resident bytes now (the high-water mark is not what a tree holds after its build).
long rss_now() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * 4096L;
}

using kiv::bench::peak_rss;

Value attrs(std::initializer_list<std::pair<const char *, Value>> items) {
    Value d = Value::dict();
    for (const auto &[k, v] : items) d.as_dict().set(k, v);
    return d;
}

struct Syms {
    Sym result = intern("result"), steps = intern("steps"), testscripts = intern("testscripts"), line = intern("line"),
        size = intern("size");
};

Element *bench_case(const Syms &y, long c, long steps, const DateTime &t0) {
    auto *tc = new Element();
    tc->set(sym::tag, Value("testcase"));
    tc->set(sym::attrs, attrs({{"tcid", Value("tc" + std::to_string(c))}}));
    tc->set(y.result, Value("passed"));
    tc->set(sym::starttime, Value(t0));
    tc->set(sym::runtime, Value(TimeSpan{3000000}));
    Value list = Value::list();
    list.as_list().items.reserve(size_t(steps));
    for (long s = 0; s < steps; ++s) {
        auto *st = new Element();
        st->set(sym::tag, Value("step"));
        st->set(sym::attrs, attrs({{"id", Value(std::to_string(c) + "." + std::to_string(s))}}));
        st->set(sym::name, Value("step <" + std::to_string(s) + "> & check"));
        st->set(y.result, Value("passed"));
        st->set(sym::starttime, Value(t0));
        list.as_list().items.push_back(element_value(st));
    }
    tc->set(y.steps, list);
    return tc;
}

Element *real_case(const Syms &y, long c, long steps, const DateTime &t0, Element *script) {
    auto *tc = new Element();
    tc->set(sym::tag, Value("testcase"));
    tc->set(sym::attrs, attrs({{"tcid", Value("tc" + std::to_string(c))}}));
    tc->set_parent(script);
    tc->set(sym::name, Value("check the link of port " + std::to_string(c)));
    tc->set(sym::description, Value("brings the port up, sends traffic and reads the counters back"));
    tc->set(y.result, Value("passed"));
    DateTime start = t0;
    start.microsecond = int32_t(c % 1000000);
    tc->set(sym::starttime, Value(start));
    tc->set(sym::stoptime, Value(start));
    tc->set(sym::runtime, Value(TimeSpan{3000000 + c}));
    tc->set(sym::logfile, Value("/var/log/run/tc" + std::to_string(c) + ".log"));
    Value list = Value::list();
    list.as_list().items.reserve(size_t(steps));
    for (long s = 0; s < steps; ++s) {
        auto *st = new Element();
        st->set(sym::tag, Value("step"));
        st->set(sym::attrs, attrs({{"id", Value(std::to_string(c) + "." + std::to_string(s))},
                                   {"begin", Value(int64_t(c * 4096 + s * 256))}}));
        st->set_parent(tc);
        st->set(sym::name, Value("step " + std::to_string(s) + " <send> & check"));
        st->set(y.result, Value(s % 7 ? "passed" : "failed"));
        st->set(sym::starttime, Value(start));
        st->set(sym::runtime, Value(TimeSpan{250000 + s}));
        st->set(sym::file, Value("tests/link.py"));
        st->set(y.line, Value(int64_t(100 + s)));
        st->set(y.size, Value(int64_t(256)));
        list.as_list().items.push_back(element_value(st));
    }
    tc->set(y.steps, list);
    return tc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 || (std::strcmp(argv[1], "bench") != 0 && std::strcmp(argv[1], "real") != 0)) {
        std::fprintf(stderr, "usage: %s bench|real CASES STEPS OUT.xml\n", argv[0]);
        return 2;
    }
    bool real = std::strcmp(argv[1], "real") == 0;
    long cases = std::atol(argv[2]), steps = std::atol(argv[3]);
    DateTime t0{2024, 5, 1, 8, 0, 0, 0, {}};
    Syms y;
    Ref<Element> report(new KivReport());
    auto *script = new Element();
    script->set(sym::tag, Value("testscript"));
    long start_rss = rss_now(), start_heap = long(bench::live_heap_bytes());
    Value tcs = Value::list();
    tcs.as_list().items.reserve(size_t(cases));
    for (long c = 0; c < cases; ++c)
        tcs.as_list().items.push_back(
            element_value(real ? real_case(y, c, steps, t0, script) : bench_case(y, c, steps, t0)));
    long tree_heap = long(bench::live_heap_bytes()) - start_heap;
    script->set(sym::testcases, tcs);
    auto *jobrun = new Element();
    jobrun->set(sym::tag, Value("jobrun"));
    jobrun->set(y.testscripts, Value::list({element_value(script)}));
    report->get(sym::testsuite).as_element()->set(sym::jobrun, element_value(jobrun));

    long before = rss_now();
    auto start = std::chrono::steady_clock::now();
    static_cast<KivReport *>(report.get())->write_pretty(argv[4]);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%f %ld %ld %ld %ld\n", took, peak_rss(), before, start_rss, tree_heap);
    return 0;
}
