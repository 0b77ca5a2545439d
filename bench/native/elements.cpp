// Heap bytes per element of the suite, infrastructure, handler and result classes, as the server
// holds them (native elements, no Python objects). Prints one line per class: name, bytes.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "elements/clean.h"
#include "elements/handlers.h"
#include "elements/infra.h"
#include "elements/results/resulttally.h"
#include "elements/results/rollupoutcome.h"
#include "elements/results/summary.h"
#include "elements/testscript/result.h"
#include "elements/testsuite/jobrun.h"
#include "elements/testsuite/mailenclosure.h"
#include "elements/testsuite/tshalt.h"
#include "heap.h"

using namespace kiv;

namespace {

/// Bytes in use per element while `n` elements made by `make` are alive (the holding vector excluded).
double bytes_per_element(long n, const std::function<Element *()> &make) {
    // Owns the elements until the function returns, which keeps them alive past the second heap
    // reading and frees them before the next class is measured.
    std::vector<Ref<Element>> held;
    // Must come before the first reading: the buffer is then in both readings and cancels out.
    // Growing it inside the loop would be charged to the elements.
    held.reserve(size_t(n));
    size_t before = bench::live_heap_bytes();
    for (long i = 0; i < n; ++i) held.emplace_back(make());
    size_t after = bench::live_heap_bytes();
    // For example, 20000 elements that add 4000000 bytes give 200 bytes each.
    return double(after - before) / double(n);
}

// Gives each class with a default constructor the same signature, so that it fits the table in
// main. The caller takes ownership of the new element.
template <class T> Element *plain() { return new T(); }

// Fills the element through set_args. The local dictionary is gone on return, so only what the
// element itself still holds is counted.
Element *filled_logfile() {
    auto *lf = new LogFile();
    Dict kw;
    kw.set("filepath", Value("/logs/run/TaskLog.script.log"));
    kw.set("begin", Value(int64_t(123456)));
    kw.set("size", Value(int64_t(7890)));
    lf->set_args(kw);
    return lf;
}

// Sets just the value; the difference from the plain Result row is what that costs.
Element *filled_result() {
    auto *r = new Result();
    Dict kw;
    kw.set("value", Value("passed"));
    r->set_args(kw);
    return r;
}

// Sets a text and an integer, to be compared with the plain XRef row.
Element *filled_xref() {
    auto *x = new XRef();
    Dict kw;
    kw.set("file", Value("/src/tests/test_feature.py"));
    kw.set("line", Value(int64_t(42)));
    x->set_args(kw);
    return x;
}

}  // namespace

int main(int argc, char **argv) {
    // The element count comes from the first argument, or is 20000 without one. A larger count
    // spreads fixed costs over more elements.
    long n = argc > 1 ? std::atol(argv[1]) : 20000;
    struct Row {
        const char *name;
        std::function<Element *()> make;
    };
    // Rows marked as set follow the plain row of the same class, so subtracting the two shows what
    // the stored values take.
    const std::vector<Row> rows = {
        {"Result", &plain<Result>},
        {"Result (value set)", &filled_result},
        {"LogFile", &plain<LogFile>},
        {"LogFile (slice set)", &filled_logfile},
        {"XRef", &plain<XRef>},
        {"XRef (file and line set)", &filled_xref},
        {"Checkpoint", &plain<Checkpoint>},
        {"Image", &plain<Image>},
        {"Pause", &plain<Pause>},
        {"ErrorType", &plain<ErrorType>},
        {"Summary", &plain<Summary>},
        {"KivHandler", &plain<KivHandler>},
        {"InfraHandlerSection", &plain<InfraHandlerSection>},
        {"InfraHandlerInitInfo", &plain<InfraHandlerInitInfo>},
        {"Clean", &plain<Clean>},
        {"CleanInit", &plain<CleanInit>},
        {"JobRun", &plain<JobRun>},
        {"MailEnclosure", &plain<MailEnclosure>},
        {"TSHalt", &plain<TSHalt>},
        {"ResultTally", &plain<ResultTally>},
        {"RollUpOutcome", &plain<RollUpOutcome>},
    };
    // Measures one class at a time and prints name and rounded bytes, separated by a tab.
    for (const Row &r : rows) std::printf("%s\t%.0f\n", r.name, bytes_per_element(n, r.make));
    return 0;
}
