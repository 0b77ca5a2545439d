// Where the heap bytes of one unit of a large run go: a test case with one section of ten steps, each
// step with cross reference, log slice and result, built as the server's requests build it. Prints
// one line per part (name, heap bytes, operator-new calls; the core's small blocks (tables,
// dictionaries and their items, long texts) come from its own size classes and are counted in the
// bytes only), each measured on many copies kept alive at once. The heap bytes leave out what the
// size classes hold for reuse, as malloc's figure leaves out its free chunks.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "elements/infra.h"
#include "elements/runinfo.h"
#include "elements/testscript.h"
#include "elements/testscript/result.h"
#include "elements/testscript/testoutcome.h"
#include "elements/testscript/testsegment.h"
#include "elements/testscript/teststage.h"
#include "heap.h"
#include "requests.h"

using namespace kiv;
using kiv::bench::dict;
using kiv::bench::step_request;

// Counts allocations through operator new (the core's containers and elements use it); the
// replacement pairs malloc with free on purpose.
static size_t g_allocs = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t n) {
    ++g_allocs;
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

Dict result_request() {
    return dict({{"result", dict({{"value", Value("passed")}, {"mode", Value("auto")}})}}).as_dict();
}

/// Bytes and allocations per call of `make` while `n` of its results stay alive.
void row(const char *name, long n, const std::function<Ref<Element>()> &make) {
    std::vector<Ref<Element>> held;
    held.reserve(size_t(n));
    size_t before = bench::live_heap_bytes(), allocs = g_allocs;
    for (long i = 0; i < n; ++i) held.push_back(make());
    std::printf("%-44s %8.0f bytes %6.1f operator-new calls\n", name,
                double(bench::live_heap_bytes() - before) / double(n), double(g_allocs - allocs) / double(n));
}

Ref<Element> step_in(TestSegment &sec, long s) {
    Element *st = sec.add_teststage(step_request(1, s));
    st->set_parent(&sec);
    st->stop();
    return Ref<Element>(st);
}

}  // namespace

int main(int argc, char **argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 20000;
    row("RunInfo (fresh)", n, [] { return Ref<Element>(new RunInfo()); });
    row("XRef (fresh)", n, [] { return Ref<Element>(new XRef()); });
    row("LogFile (fresh)", n, [] { return Ref<Element>(new LogFile()); });
    row("Result (fresh)", n, [] { return Ref<Element>(new Result()); });
    row("TestStage (fresh, children included)", n, [] { return Ref<Element>(new TestStage()); });
    row("TestSegment (fresh)", n, [] { return Ref<Element>(new TestSegment(Args{Value("body")})); });
    row("TestOutcome (fresh)", n, [] { return Ref<Element>(new TestOutcome(Args{Value("tc1")})); });
    // A step as a request builds it, in a section of ten (the section's list growth included).
    Ref<TestSegment> sec;
    long k = 0;
    row("step of a request (in a section)", n, [&] {
        if (k % 10 == 0) sec = Ref<TestSegment>(new TestSegment(Args{Value("body")}));
        return step_in(*sec, k++ % 10);
    });
    sec = nullptr;
    Ref<TestScript> script(new TestScript(Args{Value("/logs/run.log"), Value(1)}));
    long c = 0;
    row("unit: test case, section, ten steps", n / 10, [&] {
        std::string tcid = "tc" + std::to_string(c++);
        auto *tc = static_cast<TestOutcome *>(script->add_testcase(dict({{"tcid", Value(tcid)},
                                                                         {"name", Value("Test case " + tcid)},
                                                                         {"logfilepath", Value("/logs/run.log")},
                                                                         {"pid", Value("4242")},
                                                                         {"clienthost", Value("host1")}})
                                                                       .as_dict()));
        tc->set_parent(script.get());
        auto *s = static_cast<TestSegment *>(tc->add_testsegment(
            dict({{"sectionid", Value("body")}, {"logfilepath", Value("/logs/run.log")}}).as_dict()));
        s->set_parent(tc);
        for (long i = 0; i < 10; ++i) step_in(*s, i);
        s->stop();
        tc->set_args(result_request());
        tc->stop();
        return Ref<Element>(tc);
    });
    return 0;
}
