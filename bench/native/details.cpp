// Builds a ResultsDetails-shaped tree natively, as the server does, and writes it with the pretty
// writer. Prints: write seconds, peak RSS bytes, RSS bytes before writing.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "element/symbol.h"
#include "elements/toplevel/kivreport_top.h"

using namespace kiv;

namespace {

long peak_rss() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss * 1024L;
}

Value attrs1(const char *key, std::string value) {
    Value d = Value::dict();
    d.as_dict().set(key, Value(std::move(value)));
    return d;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CASES STEPS OUT.xml\n", argv[0]);
        return 2;
    }
    long cases = std::atol(argv[1]), steps = std::atol(argv[2]);
    DateTime t0{2024, 5, 1, 8, 0, 0, 0, {}};
    Sym s_result = intern("result"), s_steps = intern("steps"), s_testscripts = intern("testscripts");
    Ref<Element> report(new KivReport());
    Value tcs = Value::list();
    tcs.as_list().items.reserve(size_t(cases));
    for (long c = 0; c < cases; ++c) {
        auto *tc = new Element();
        tc->set(sym::tag, Value("testcase"));
        tc->set(sym::attrs, attrs1("tcid", "tc" + std::to_string(c)));
        tc->set(s_result, Value("passed"));
        tc->set(sym::starttime, Value(t0));
        tc->set(sym::runtime, Value(TimeSpan{3000000}));
        Value list = Value::list();
        list.as_list().items.reserve(size_t(steps));
        for (long s = 0; s < steps; ++s) {
            auto *st = new Element();
            st->set(sym::tag, Value("step"));
            st->set(sym::attrs, attrs1("id", std::to_string(c) + "." + std::to_string(s)));
            st->set(sym::name, Value("step <" + std::to_string(s) + "> & check"));
            st->set(s_result, Value("passed"));
            st->set(sym::starttime, Value(t0));
            list.as_list().items.push_back(element_value(st));
        }
        tc->set(s_steps, list);
        tcs.as_list().items.push_back(element_value(tc));
    }
    auto *script = new Element();
    script->set(sym::tag, Value("testscript"));
    script->set(sym::testcases, tcs);
    auto *jobrun = new Element();
    jobrun->set(sym::tag, Value("jobrun"));
    jobrun->set(s_testscripts, Value::list({element_value(script)}));
    report->get(sym::testsuite).as_element()->set(sym::jobrun, element_value(jobrun));

    long before = peak_rss();
    auto start = std::chrono::steady_clock::now();
    static_cast<KivReport *>(report.get())->write_pretty(argv[3]);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%f %ld %ld\n", took, peak_rss(), before);
    return 0;
}
