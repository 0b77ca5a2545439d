// Micro-benchmarks of the core kernels on every request's path.
#include <benchmark/benchmark.h>

#include "args/argschecker.h"

using namespace kiv;

namespace {

// Built on the first call and handed out by reference afterwards, so the benchmark times the check
// itself and not the building of this table.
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

// The request is built once, ahead of the loop, and the same dictionary is checked in every
// iteration. It leaves out description, gives pid as text, one of the two types listed for it, and
// picks its result from the listed values.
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
        // Makes the compiler treat memory as used, so the work of the call, which hands nothing to
        // the loop, is not dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ValidateTypicalRequest);

void BM_ReprReal(benchmark::State &state) {
    double d = 0.1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Value(d).repr());
        // Moves on to another number each time (0.1, then about 0.10137, then about 0.10274), so
        // the figure covers many digit patterns and not one repeated value.
        d += 1.37e-3;
    }
}
BENCHMARK(BM_ReprReal);

void BM_ReprText(benchmark::State &state) {
    // Mixes plain letters with quotes, a tab and non-ASCII letters, so the loop covers more than
    // the copying of ordinary characters.
    Value v("a fairly ordinary text with a 'quote' and a tab\tand ünïcödé");
    for (auto _ : state) benchmark::DoNotOptimize(v.repr());
}
BENCHMARK(BM_ReprText);

// The entries mix integers, a long fraction and a text, so one pass formats several kinds of
// value. Building the dictionary stays outside the timing.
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

// --- The server's request path, piece by piece --------------------------------------------------

#include "http/request_stream.h"
#include "log/log.h"
#include "log/trace.h"
#include "rpc/xmlrpc.h"
#include "server/runner.h"

namespace {

// One complete XML-RPC call with four string parameters, shared by the framing, parsing and
// dispatch benchmarks below so that their figures refer to the same input.
const std::string &register_body() {
    static const std::string body =
        "<?xml version='1.0'?>\n<methodCall>\n<methodName>register_client</methodName>\n<params>\n"
        "<param>\n<value><string>host1</string></value>\n</param>\n<param>\n<value><string>4242</string></value>\n"
        "</param>\n<param>\n<value><string>host0</string></value>\n</param>\n<param>\n<value><string>1</string>"
        "</value>\n</param>\n</params>\n</methodCall>\n";
    return body;
}

// HTTP framing alone: one keep-alive request parsed and its reply written, with a handler that
// does nothing.
void BM_HttpOneRequest(benchmark::State &state) {
    // Content-Length is computed from the body, so the framing stays right when the body is
    // edited, and one feed carries exactly one whole request.
    const std::string request = "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Type: text/xml\r\n"
                                "Content-Length: " +
                                std::to_string(register_body().size()) + "\r\n\r\n" + register_body();
    http::Handler handler = [](std::string_view, std::string_view, std::string_view) {
        return http::Reply{200, "<methodResponse/>", "text/xml"};
    };
    // A single stream serves all iterations, as one open connection would, so setting it up is not
    // part of the time.
    http::RequestStream stream(http::StreamLimits{}, handler);
    for (auto _ : state) {
        stream.feed(request);
        // Replies collect in the output; without this it would grow with the number of iterations.
        stream.out().clear();
    }
}
BENCHMARK(BM_HttpOneRequest);

void BM_ParseCall(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(rpc::parse_call(register_body(), rpc::Limits{}));
}
BENCHMARK(BM_ParseCall);

// Parse, dispatch and the reply document of a registration of a known client; no log sink, so
// the call trace is off.
void BM_DispatchRegisterClient(benchmark::State &state) {
    server::Runner runner(false);
    runner.out = [](std::string_view) {};
    // Registers the client once before timing starts. Without this call the first timed iteration
    // would be a first registration and the others repeats.
    runner.dispatch(register_body());
    for (auto _ : state) benchmark::DoNotOptimize(runner.dispatch(register_body()));
}
BENCHMARK(BM_DispatchRegisterClient);

// The call trace's argument line of a start request, with a log file path and a user field,
// against the plain representation of the same request: what hiding secrets costs per request.
Value start_request() {
    Value kw = Value::dict();
    // A reference into kw, so what is set through d ends up in the returned value.
    Dict &d = kw.as_dict();
    d.set("tcid", "testcase2");
    d.set("logfilepath", "/var/log/run-2024-01-02/tc2.log");
    d.set("description", "Checks the ping over the management port");
    Value uf = Value::dict();
    uf.as_dict().set("name", "build");
    uf.as_dict().set("value", "1.2.3");
    d.set("userField", Value::list({uf}));
    d.set("pid", "4242");
    d.set("clienthost", "host1");
    return kw;
}

void BM_TraceArguments(benchmark::State &state) {
    const Value kw = start_request();
    // The braces build a new argument list in each iteration, so that small cost is part of the
    // figure.
    for (auto _ : state) benchmark::DoNotOptimize(server::trace_arguments("<KivRunner object>", {kw}));
}
BENCHMARK(BM_TraceArguments);

void BM_TraceArgumentsBaseline(benchmark::State &state) {
    const Value kw = start_request();
    for (auto _ : state) {
        // The string starts anew in each iteration, so its allocations count as well. Compare the
        // result with BM_TraceArguments, which works on the same request.
        std::string out = "Arguments are: (<KivRunner object>, ";
        kw.append_repr(out);
        out += "), {}";
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_TraceArgumentsBaseline);

void BM_TaskLogLine(benchmark::State &state) {
    std::string line;
    for (auto _ : state) {
        // Clearing keeps the string's capacity, so after the first rounds the figure shows
        // formatting rather than the growth of the buffer.
        line.clear();
        log::format_task_line(line, "tavrin.kivreport.toplevel.decorators", log::Level::Debug,
                              "############### Entering register_client ###############");
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_TaskLogLine);

}  // namespace
