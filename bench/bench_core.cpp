// Micro-benchmarks of the core kernels on every request's path.
#include <benchmark/benchmark.h>

#include "args/argschecker.h"

using namespace kiv;

namespace {

const ArgDefs &typical_defs() {
    static const ArgDefs defs = {
        {"tcid", true, TypeSpec::of(TypeTag::Text)},
        {"name", false, TypeSpec::of(TypeTag::Text)},
        {"description", false, TypeSpec::of(TypeTag::Text)},
        {"result", false, TypeSpec::of(TypeTag::Text), std::vector<std::string>{"passed", "failed", "errored"}},
        {"userField", false, TypeSpec::list({TypeTag::Dict}), std::vector<std::string>{"name", "value"},
         std::vector<std::string>{"name"}},
        {"pid", true, TypeSpec::list({TypeTag::Text, TypeTag::Int})},
        {"clienthost", true, TypeSpec::of(TypeTag::Text)},
    };
    return defs;
}

void BM_ValidateTypicalRequest(benchmark::State &state) {
    Ref<Dict> kw(new Dict());
    kw->set("tcid", "testcase2");
    kw->set("name", "Test case two");
    kw->set("result", "passed");
    Ref<Dict> uf(new Dict());
    uf->set("name", "build");
    uf->set("value", "1.2.3");
    kw->set("userField", Value(uf));
    kw->set("pid", "4242");
    kw->set("clienthost", "host1");
    for (auto _ : state) {
        validate(typical_defs(), *kw, true);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ValidateTypicalRequest);

void BM_ReprReal(benchmark::State &state) {
    double d = 0.1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Value(d).repr());
        d += 1.37e-3;
    }
}
BENCHMARK(BM_ReprReal);

void BM_ReprText(benchmark::State &state) {
    Value v("a fairly ordinary text with a 'quote' and a tab\tand ünïcödé");
    for (auto _ : state) benchmark::DoNotOptimize(v.repr());
}
BENCHMARK(BM_ReprText);

void BM_StrDict(benchmark::State &state) {
    Ref<Dict> d(new Dict());
    d->set("passed", 10);
    d->set("failed", 2);
    d->set("rate", 83.33333333333333);
    d->set("name", "suite");
    Value v(d);
    for (auto _ : state) benchmark::DoNotOptimize(v.str());
}
BENCHMARK(BM_StrDict);

}  // namespace
