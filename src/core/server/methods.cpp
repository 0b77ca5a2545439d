// The report server core's own remote methods: probing, registration, diagnostics, the mode, forced
// closing, the run-wide switches and the run limits. Each is one row of the table below.
#include "server/registry.h"
#include "server/runner.h"

namespace kiv::server {

namespace {

// The handlers take the Runner, together with the request's arguments, and pass the work on to the
// client registry, the policy or the run-wide switches it holds; test_connection alone touches
// none of them. core_methods then binds the handlers to remote names, argument checks and doc
// texts in one static table. Registration links two of the parts: when the registry replaces a
// node, the callback given to it has the policy close what the old node left open. The on/off
// switches share one template, instantiated per field and value.
bool test_connection(Runner &) { return true; }

void register_client(Runner &r, const Value &clienthost, const Value &pid, const Value &parenthost,
                     const Value &parentpid) {
    // A node replaced by a later process with the same identity leaves nothing open behind it.
    r.clients.add_client(clienthost, pid, parenthost, parentpid,
                         [&r](ClientNode &old) { r.policy.close_replaced(old); });
}

int64_t get_stack_size(Runner &r, const Value &) { return int64_t(r.clients.get_num_ctxs()); }

void print_client_tree(Runner &r, const Value &) { r.clients.print(); }

// The dereference needs "mode" to be present, which is why the table row lists the mandatory kMode
// among its checks. The value is judged in Policy::set_mode, where none raises and any text other
// than lenient selects strict.
void set_mode(Runner &r, Dict &kwargs) { r.policy.set_mode(*kwargs.find("mode")); }

void stop_client(Runner &r, const Value &clienthost, const Value &pid) { r.policy.stop_client(clienthost, pid); }

void stop_open_contexts(Runner &r, const Value &) { r.policy.stop_open_contexts(); }

// Neither limit is declared mandatory, so the results of find are handed on without a dereference,
// unlike in set_mode.
void set_max(Runner &r, Dict &kwargs) { r.switches.set_max(kwargs.find("errors"), kwargs.find("jobs")); }

/// A switch: one parameter, whose value is not read.
template <const char *Field, bool On> void set_switch(Runner &r, const Value &) { r.switches.set(Field, On); }

// Named arrays with static storage are needed because a template argument of type const char * may
// not point to a string literal. The same text serves as the field given to switches.set and as
// part of the doc.
constexpr char kRerun[] = "rerun", kUniquetid[] = "uniquetid", kSort[] = "report.sort",
               kOutofrange[] = "report.outofrange", kUniquesuites[] = "report.uniquesuites",
               kAlignment[] = "report.errwatch.alignment", kTraceback[] = "report.errwatch.traceback",
               kCountCommon[] = "report.count_common_result_summary";

// Field and On fix the handler and its doc together, so the two cannot disagree: switch_row<kSort,
// false> sets "report.sort" to false and is documented as "Sets initinfo.params.report.sort of the
// suite to false." The remote name is passed separately and has to be matched to On by hand.
template <const char *Field, bool On> MethodRow switch_row(std::string name) {
    return method<&set_switch<Field, On>>(std::move(name))
        .doc(std::string("Sets initinfo.params.") + Field + " of the suite to " + (On ? "true." : "false."));
}

const ArgSpec kMode = arg("mode", TypeTag::Text).mandatory();
const ArgSpec kErrors = arg("errors", TypeTag::Int), kJobs = arg("jobs", TypeTag::Int);

}  // namespace

const MethodTable &core_methods() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and later calls get the same table.
    static const MethodTable table = {
        method<&set_mode>("set_mode")
            .untraced()
            .checks({kMode})
            .doc("Selects strict or lenient handling of rejected requests."),
        method<&register_client, Shape::Own>("register_client", {"clienthost", "pid", "parenthost", "parentpid"})
            .doc("Registers a client process under its parent client."),
        method<&stop_client, Shape::Own>("stop_client", {"clienthost", "pid"})
            .untraced()
            .doc("Stops every open context of a client and its descendants and terminates them."),
        method<&stop_open_contexts>("stop_open_contexts")
            .untraced()
            .doc("Brings every descendant client down to its parent's current context."),
        method<&print_client_tree>("print_client_tree")
            .untraced()
            .doc("Prints the tree of clients on the server's standard output."),
        switch_row<kRerun, true>("enable_rerun"),
        switch_row<kRerun, false>("disable_rerun"),
        switch_row<kUniquetid, true>("enable_uniquetid"),
        switch_row<kUniquetid, false>("disable_uniquetid"),
        switch_row<kSort, true>("enable_sort"),
        switch_row<kSort, false>("disable_sort"),
        switch_row<kOutofrange, true>("enable_outofrange"),
        switch_row<kOutofrange, false>("disable_outofrange"),
        switch_row<kUniquesuites, true>("enable_uniquesuites"),
        switch_row<kUniquesuites, false>("disable_uniquesuites"),
        switch_row<kAlignment, true>("enable_alignment"),
        switch_row<kAlignment, false>("disable_alignment"),
        switch_row<kTraceback, true>("enable_traceback"),
        switch_row<kTraceback, false>("disable_traceback"),
        switch_row<kCountCommon, false>("disable_count_common_result_summary"),
        method<&set_max>("set_max").checks({kErrors, kJobs}).doc("Sets the run's maximum errors and jobs."),
        method<&get_stack_size>("get_stack_size").untraced().doc("Number of open contexts of all clients."),
        method<&test_connection, Shape::Own>("test_connection").untraced().doc("Answers true."),
    };
    return table;
}

}  // namespace kiv::server
