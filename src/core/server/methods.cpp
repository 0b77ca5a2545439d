// The report server core's own remote methods: probing, registration, diagnostics, the mode, forced
// closing, the run-wide switches and the run limits. Each is one registration line.
#include "server/registry.h"
#include "server/runner.h"

namespace kiv::server {

namespace {

Value test_connection(Runner &) { return Value(true); }

Value register_client(Runner &r, Params &p) {
    r.register_client(p[0], p[1], p[2], p[3]);
    return Value();
}

Value get_stack_size(Runner &r, Params &) { return Value(int64_t(r.clients.get_num_ctxs())); }

Value print_client_tree(Runner &r, Params &) {
    r.clients.print();
    return Value();
}

Value set_mode(Runner &r, Dict &kw) {
    r.set_mode(kw);
    return Value();
}

Value stop_client(Runner &r, Params &p) {
    r.stop_client(p[0], p[1]);
    return Value();
}

Value stop_open_contexts(Runner &r, Params &) {
    r.stop_open_contexts();
    return Value();
}

Value set_max(Runner &r, Dict &kw) {
    r.set_max(kw);
    return Value();
}

template <const char *Field, bool On> Value switch_fn(Runner &r, Params &) {
    r.set_switch(Field, On);
    return Value();
}

constexpr char kRerun[] = "rerun", kUniquetid[] = "uniquetid", kSort[] = "report.sort",
               kOutofrange[] = "report.outofrange", kUniquesuites[] = "report.uniquesuites",
               kAlignment[] = "report.errwatch.alignment", kTraceback[] = "report.errwatch.traceback",
               kCountCommon[] = "report.count_common_result_summary";

MethodFn one_ignored(std::string name, Value (*fn)(Runner &, Params &)) {
    return positional_method(std::move(name), {"kwargs"}, fn);
}

#define KIV_SWITCH(name, field, on)                                                                 \
    MethodRegistration{name, one_ignored(name, &switch_fn<field, on>), Traced::Yes,                   \
                       std::string("Sets initinfo.params.") + field + " of the suite to " #on "."}

const MethodRegistration kRegistrations[] = {
    {"set_mode", kwargs_method("set_mode", &set_mode), Traced::No, "Selects strict or lenient handling of rejected requests."},
    {"register_client", positional_method("register_client", {"clienthost", "pid", "parenthost", "parentpid"}, &register_client),
     Traced::Yes, "Registers a client process under its parent client."},
    {"stop_client", positional_method("stop_client", {"clienthost", "pid"}, &stop_client), Traced::No,
     "Stops every open context of a client and its descendants and terminates them."},
    {"stop_open_contexts", one_ignored("stop_open_contexts", &stop_open_contexts), Traced::No,
     "Brings every descendant client down to its parent's current context."},
    {"print_client_tree", one_ignored("print_client_tree", &print_client_tree), Traced::No,
     "Prints the tree of clients on the server's standard output."},
    KIV_SWITCH("enable_rerun", kRerun, true),
    KIV_SWITCH("disable_rerun", kRerun, false),
    KIV_SWITCH("enable_uniquetid", kUniquetid, true),
    KIV_SWITCH("disable_uniquetid", kUniquetid, false),
    KIV_SWITCH("enable_sort", kSort, true),
    KIV_SWITCH("disable_sort", kSort, false),
    KIV_SWITCH("enable_outofrange", kOutofrange, true),
    KIV_SWITCH("disable_outofrange", kOutofrange, false),
    KIV_SWITCH("enable_uniquesuites", kUniquesuites, true),
    KIV_SWITCH("disable_uniquesuites", kUniquesuites, false),
    KIV_SWITCH("enable_alignment", kAlignment, true),
    KIV_SWITCH("disable_alignment", kAlignment, false),
    KIV_SWITCH("enable_traceback", kTraceback, true),
    KIV_SWITCH("disable_traceback", kTraceback, false),
    KIV_SWITCH("disable_count_common_result_summary", kCountCommon, false),
    {"set_max", kwargs_method("set_max", &set_max), Traced::Yes, "Sets the run's maximum errors and jobs."},
    {"get_stack_size", one_ignored("get_stack_size", &get_stack_size), Traced::No,
     "Number of open contexts of all clients."},
    {"test_connection", no_arg_method("test_connection", &test_connection), Traced::No, "Answers true."},
};

}  // namespace

}  // namespace kiv::server
