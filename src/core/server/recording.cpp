// Result recording: a context's result is stored in its result element and counted once into the
// summaries of its test script and of the suite; recording again moves that count. The setters of
// init-info, run-info, the package tree, summaries and test-management records, and the run-info
// markers, each all or nothing.
#include "server/recording.h"

#include <array>
#include <string>
#include <utility>

#include "element/symbol.h"
#include "elements/handlers.h"
#include "elements/names.h"
#include "elements/results/summary.h"
#include "elements/runinfo.h"
#include "elements/testscript/basetestoutcome.h"
#include "elements/testscriptinitinfo/testscriptkivhandler.h"
#include "elements/tsinitinfo.h"
#include "elements/tsinitinfo/brixtree.h"
#include "elements/tsinitinfo/params.h"
#include "elements/tsinitinfo/params/report.h"
#include "errors/pytexts.h"
#include "server/request.h"
#include "server/runner.h"
#include "value/texts.h"

namespace kiv::server {

namespace {

// --- small helpers -------------------------------------------------------------------------------

/// The element in field `s` of `e`, or null.
Element *child_of(const Element *e, Sym s) {
    const Value *v = e ? e->find(s) : nullptr;
    return v ? elem(*v) : nullptr;
}

Value current(Runner &r, const Who &w) { return r.clients.get_client_ctx(w.host, w.pid); }

/// Takes the invalid-request path for an operation that the current context cannot take.
void refuse(Runner &r, const Value &cur, std::string_view operation, const Who &w) {
    InvalidRequest req;
    req.cur_ctx = cur;
    req.operation = Value(std::string(operation));
    req.clienthost = w.host;
    req.pid = w.pid;
    r.policy.handle_invalid_request(RequestType::InvalidOperation, req);
}

/// The interpreter's error for `**value` when the value is not a mapping.
[[noreturn]] void not_a_mapping(const Value &v) {
    throw RemoteError("TypeError", pytext::not_a_mapping(v.type_name()));
}

// --- result counting -----------------------------------------------------------------------------

constexpr std::string_view kCommonTags[] = {"commonSetup", "commonVerify", "commonCleanup"};

/// The suite's switch that lets common sections count; on when the record that holds it is missing.
bool count_common(Runner &r) {
    Element *report = child_of(child_of(child_of(r.state.suite(), sym::initinfo), sym::params), sym::report);
    const Value *v = report ? report->find(sym::count_common_result_summary) : nullptr;
    return !v || v->truthy();
}

/// Whether a result recorded on `cur` is counted: test cases, subtests, the test script itself, the
/// common sections while their switch is on, and plain sections once the scripts are unit tests.
bool is_counted_context(Runner &r, const Value &cur) {
    std::string tag = context_tag(cur);
    if (context_kind(cur) == CtxKind::TestOutcome || tag == "subtest") return true;
    for (std::string_view common : kCommonTags)
        if (tag == common) return count_common(r);
    std::string lower = lower_text(tag);
    if (lower == "testscript") return true;
    const Value &unittest = r.state.unittest;
    return unittest.is_bool() && unittest.as_int() == 1 && lower == "section";
}

/// The nearest test script at or above `e`, by walking up the parents (no fixed number of hops).
Held<Element> enclosing_script(Element *start) {
    Held<Element> e = start;
    for (int hops = 0; e && hops <= kMaxElementDepth; ++hops, e = e->get_parent())
        if (context_kind(element_value(e)) == CtxKind::TestScript) return e;
    return nullptr;
}

Element *summary_of(Element *holder) {
    Element *s = child_of(holder, sym::summary);
    return s && s->class_spec().is_a(Summary::spec) ? s : nullptr;
}

/// A counter as it is added to: an integer, else the interpreter's error for adding to it.
int64_t counter_value(const Element &summary, Sym counter) {
    const Value *v = summary.find(counter);
    if (v && v->is_int()) return v->as_int();
    std::string type = v ? v->type_name() : "NoneType";
    if (v && v->is_text()) throw RemoteError("TypeError", pytext::str_concat("int"));
    throw RemoteError("TypeError", pytext::bad_operands("+", type, "int"));
}

/// One change of one counter.
struct Move {
    Element *summary;
    Sym counter;
    int delta;
};

/// What recording a result on one context does to the summaries: the moves, checked before any is
/// made, and what the context counts afterwards.
struct CountPlan {
    std::vector<Move> moves;
    std::optional<ServerState::Counted> now;  ///< what the context counts afterwards; none: nothing
    bool changed = false;  ///< the context's entry changes
};

CountPlan plan_count(Runner &r, const Value &cur, const Value *value) {
    CountPlan plan;
    Element *ctx = elem(cur);
    std::optional<Sym> counter;
    if (value && value->is_text()) counter = Summary::counter_of(value->as_text());
    if (counter && is_counted_context(r, cur)) {
        Held<Element> script = enclosing_script(ctx);
        Element *script_summary = summary_of(script.get()), *suite_summary = summary_of(r.state.suite());
        if (!script_summary || !suite_summary)
            r.state.log.warning("No test script with a summary encloses " + cur.str() + "; its result " +
                                value->as_text() + " is not counted.");
        else
            plan.now = ServerState::Counted{Ref<Element>(ctx), Ref<Element>(script_summary),
                                            Ref<Element>(suite_summary), *counter};
    }
    auto before = r.state.counted.find(ctx);
    ServerState::Counted *old = before == r.state.counted.end() ? nullptr : &before->second;
    if (old && plan.now && old->counter == plan.now->counter &&
        old->script_summary.get() == plan.now->script_summary.get() &&
        old->suite_summary.get() == plan.now->suite_summary.get())
        return plan;  // counted as it was
    plan.changed = old || plan.now;
    // The script's summary first, then the suite's; the old count goes before the new one comes.
    if (old) {
        plan.moves.push_back({old->script_summary.get(), old->counter, -1});
        plan.moves.push_back({old->suite_summary.get(), old->counter, -1});
    }
    if (plan.now) {
        plan.moves.push_back({plan.now->script_summary.get(), plan.now->counter, +1});
        plan.moves.push_back({plan.now->suite_summary.get(), plan.now->counter, +1});
    }
    for (const Move &m : plan.moves) {
        counter_value(*m.summary, m.counter);
        // Checked before any counter moves, so a count that cannot be held records nothing.
        if (!static_cast<const Summary &>(*m.summary).holds(m.counter, m.delta))
            throw RemoteError("OverflowError", "the " + sym_name(m.counter) +
                                                   " count of a summary cannot be held: it would pass 64 bits");
    }
    return plan;
}

void apply_count(Runner &r, Element *ctx, CountPlan &plan) {
    for (const Move &m : plan.moves) {
        int64_t n = counter_value(*m.summary, m.counter) + m.delta;
        // A count taken back never goes below zero, whatever a summary setter wrote in between.
        m.summary->set(m.counter, Value(n < 0 ? int64_t(0) : n));
    }
    if (!plan.changed) return;
    if (plan.now) r.state.counted.insert_or_assign(ctx, std::move(*plan.now));
    else r.state.counted.erase(ctx);
}

// --- set_result, set_sectiontype -----------------------------------------------------------------

constexpr std::string_view kSetResult = " set result ";

void set_result(Runner &r, Dict &kw) {
    // The word is lower-cased in the caller's own dictionary, so a server-internal caller sees it too.
    Value *result = kw.find("result");
    if (result && result->is_dict())
        if (Value *v = result->as_dict().find("value"); v && v->is_text()) *v = Value(lower_text(v->as_text()));
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *ctx = elem(cur);
    // A context that neither holds a result nor counts one (no context, the suite, a handler or a
    // handler section) is refused, not passed over in silence.
    if (!ctx || (!child_of(ctx, sym::result) && !is_counted_context(r, cur))) return refuse(r, cur, kSetResult, w);
    if (!result) key_error("result");
    record_result(r, cur, *result);
}

void set_sectiontype(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    current(r, w);  // an unknown or terminated client fails here, before the switch changes
    r.state.unittest = need(kw, "unittest");
}

// --- init-info and run-info setters --------------------------------------------------------------

/// The dictionary value of a request's keys (a copy, for a call made inside the server).
Value dict_value(const Dict &kw) {
    Value d = Value::dict();
    d.as_dict() = kw;
    return d;
}

bool offers_set_args(const Element &e) { return e.class_spec().setter() != nullptr; }

/// `record.set_args(**kw)` for an init-info record. A handler section's init-info offers no
/// set_args: the interpreter's attribute error, never a request dropped in silence. Records without
/// keys of their own (a test script's init-info) take any key and ignore it.
void record_set_args(Element &record, const Dict &kw) {
    if (!offers_set_args(record) && record.class_spec().is_a(InfraHandlerInitInfo::spec))
        throw RemoteError("AttributeError", pytext::no_attribute(record.type_as_str(), "set_args"));
    record.set_args(kw);
}

void take_no_record(Runner &r, RequestType type, const Who &w) {
    InvalidRequest req;
    req.clienthost = w.host;
    req.pid = w.pid;
    r.policy.handle_invalid_request(type, req);
}

void set_attribute(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *ctx = elem(cur);
    if (!ctx || !offers_set_args(*ctx)) return refuse(r, cur, " set attribute ", w);
    // A result handed in here is recorded like any other, so the summaries count what the tree shows.
    set_args_recording(r, *ctx, kw);
}

void set_initinfo(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *initinfo = child_of(elem(cur), sym::initinfo);
    if (!initinfo) return take_no_record(r, RequestType::NoInitinfo, w);
    record_set_args(*initinfo, kw);
}

void set_runinfo(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *ctx = elem(cur);
    if (auto *handler = dynamic_cast<KivHandler *>(ctx)) {
        // Only a handler of a section keeps run-info; it is made once and kept, so earlier markers stay.
        Held<Element> parent = handler->get_parent();
        if (context_kind(element_value(parent)) != CtxKind::TestSegment)
            return take_no_record(r, RequestType::NoRunInfo, w);
        Element *held = child_of(handler, sym::runinfo);
        if (held && held->class_spec().is_a(RunInfo::spec)) return held->set_args(kw);
        Ref<Element> made(new RunInfo());
        made->set_args(kw);  // checked whole before the handler gets it
        handler->set(sym::runinfo, element_value(made.get()));
        return;
    }
    Element *runinfo = child_of(ctx, sym::runinfo);
    if (!runinfo) return take_no_record(r, RequestType::NoRunInfo, w);
    runinfo->set_args(kw);
}

/// `generations` of an ancestor request: an integer (1 when absent).
int64_t generations_of(const Dict &kw) {
    const Value *g = kw.find("generations");
    if (!g) return 1;
    if (!g->is_int()) throw RemoteError("TypeError", pytext::not_an_integer(g->type_name()));
    return g->as_int();
}

void set_ancestor_initinfo(Runner &r, Dict &kw) {
    int64_t total = generations_of(kw);
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *org = elem(cur);
    if (!org) return take_no_record(r, RequestType::NoInitinfo, w);
    // A step onto a context with no parent lands on nothing; the step after it has nowhere to go.
    Held<Element> at = org;
    bool on_nothing = false;
    for (int64_t level = total; level >= 1; --level) {
        if (on_nothing)
            throw RemoteError("StopIteration", "Object: " + context_tag(cur) +
                                                   " doesn't have parent on this level, max level reached: " +
                                                   std::to_string(total - level));
        at = at->get_parent();
        on_nothing = at == nullptr;
    }
    Element *initinfo = child_of(at.get(), sym::initinfo);
    if (!initinfo) return take_no_record(r, RequestType::NoInitinfo, w);
    Dict args = kw;
    args.erase("generations");
    record_set_args(*initinfo, args);
    kw.erase("generations");
}

Element *suite_context(const Value &cur) { return context_kind(cur) == CtxKind::TestSuite ? elem(cur) : nullptr; }

void set_brix(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *brix = child_of(child_of(suite_context(cur), sym::initinfo), sym::brix);
    if (!brix) return refuse(r, cur, " set brix ", w);
    brix->set_args(kw);
}

void add_brix_packages(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    auto *brix = dynamic_cast<Brix *>(child_of(child_of(suite_context(cur), sym::initinfo), sym::brix));
    if (!brix) return refuse(r, cur, " set brix ", w);
    brix->add_packages(need(kw, "packages"));
}

void set_summary(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    CtxKind k = context_kind(cur);
    Element *summary = k == CtxKind::TestSuite || k == CtxKind::TestScript ? summary_of(elem(cur)) : nullptr;
    if (!summary) return refuse(r, cur, " set summary ", w);
    summary->set_args(kw);
}

/// The report merges the custom fields into this attribute, so no client may set it.
constexpr std::string_view kReservedAttribute = "custom_attr_c";

void refuse_reserved_attribute(const Dict &kw) {
    const Value *attrs = kw.find("attributes");
    if (!attrs || !attrs->is_list()) return;
    for (const Value &a : attrs->as_list().items)
        if (const Value *name = a.is_dict() ? a.as_dict().find("name") : nullptr;
            name && name->is_text() && name->as_text() == kReservedAttribute)
            throw ArgumentError(ArgErrorKind::InvalidArgument, {Value(std::string(kReservedAttribute)), Value::list()});
}

void set_vanta(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    Held<Element> at = elem(cur);
    for (int hops = 0; at && hops <= kMaxElementDepth && context_kind(element_value(at)) != CtxKind::TestSuite; ++hops)
        at = at->get_parent();
    Element *vanta =
        at && context_kind(element_value(at)) == CtxKind::TestSuite ? child_of(at.get(), sym::vanta) : nullptr;
    if (!vanta) return refuse(r, cur, " set vanta ", w);
    Dict args = kw;
    args.erase("clienthost");
    args.erase("pid");
    refuse_reserved_attribute(args);
    vanta->set_args(args);
    kw.erase("clienthost");
    kw.erase("pid");
}

void set_vantaextra(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    CtxKind k = context_kind(cur);
    auto *test = k == CtxKind::TestOutcome || k == CtxKind::SubTestOutcome ? dynamic_cast<BaseTestOutcome *>(elem(cur))
                                                                           : nullptr;
    if (!test) return refuse(r, cur, " set custom vanta attributes ", w);
    Dict args = kw;
    args.erase("clienthost");
    args.erase("pid");
    test->set_vantaextra(args);
    kw.erase("clienthost");
    kw.erase("pid");
}

// --- run-info markers ----------------------------------------------------------------------------

/// Hands a marker to the current context's run-info record through `set_runinfo`, as a request.
void mark(Runner &r, const char *marker, Value value, const Who &w) {
    Value d = Value::dict();
    d.as_dict().set(marker, std::move(value));
    d.as_dict().set("clienthost", w.host);
    d.as_dict().set("pid", w.pid);
    r.call("set_runinfo", {d});
}

template <const char *Marker, const char *Operation> void runinfo_marker(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *ctx = elem(cur);
    if (!ctx || !ctx->has(sym::runinfo)) return refuse(r, cur, Operation, w);
    mark(r, Marker, dict_value(kw), w);
}

void unpause(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *ctx = elem(cur);
    if (!ctx || !ctx->has(sym::runinfo)) return refuse(r, cur, " unpause ", w);
    mark(r, "unpause", Value("1"), w);
}

void add_checkpoint(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    if (context_kind(cur) != CtxKind::TestSegment) return refuse(r, cur, " add checkpoint ", w);
    Dict args;
    args.set("checkpoint", dict_value(kw));
    args.set("clienthost", w.host);
    args.set("pid", w.pid);
    elem(cur)->set_args(args);
}

void abort_testsuite(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *suite = suite_context(cur);
    if (!suite) return refuse(r, cur, " abort testsuite ", w);
    Dict args;
    args.set("abort", dict_value(kw));
    args.set("clienthost", w.host);
    args.set("pid", w.pid);
    suite->set_args(args);
}

void add_testscript_kivhandler(Runner &r, Dict &kw) {
    if (!kw.contains("type")) kw.set("type", Value("testcase"));
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *initinfo = context_kind(cur) == CtxKind::TestScript ? child_of(elem(cur), sym::initinfo) : nullptr;
    if (!initinfo) return refuse(r, cur, "add testscript kivhandler", w);
    Ref<Element> entry(new TestScriptKivHandler());
    Dict args;
    args.set("name", need(kw, "name"));
    args.set("criteria", need(kw, "criteria"));
    args.set("type", need(kw, "type"));
    entry->set_args(args);
    Value *list = initinfo->own(sym::kivhandlers);
    if (!list || !list->is_list()) {
        initinfo->set(sym::kivhandlers, Value::list());
        list = initinfo->own(sym::kivhandlers);
    }
    list->as_list().items.push_back(element_value(entry.get()));
}

// --- the table -----------------------------------------------------------------------------------

constexpr char kUserField[] = "userField", kAbort[] = "abort", kPause[] = "pause";
constexpr char kOpUserField[] = " add userfield ", kOpAbort[] = " abort ", kOpPause[] = " pause ";

}  // namespace

void record_result(Runner &r, const Value &cur, const Value &result) {
    Element *ctx = elem(cur);
    Element *holder = child_of(ctx, sym::result);
    // A nil result dictionary is an empty one, so it is refused for its missing value.
    if (!result.is_dict() && !result.is_none()) not_a_mapping(result);
    Dict given = result.is_dict() ? result.as_dict() : Dict();
    Value *value = given.find("value");
    if (value && value->is_none())
        throw ArgumentError(ArgErrorKind::TypeMismatch,
                            {TypeSpec::of(TypeTag::Text).as_value(), Value(type_of(*value)), Value("value")});
    if (value && value->is_text()) *value = Value(lower_text(value->as_text()));
    if (holder) holder->check_args(given);
    else if (!value) key_error("value");
    CountPlan plan = plan_count(r, cur, value);
    if (holder) holder->set_args(given);
    apply_count(r, ctx, plan);
    ctx->pack_children();  // the result goes back to its packed form
}

void set_args_recording(Runner &r, Element &ctx, const Dict &kw) {
    const Value *result = kw.find("result");
    if (!result || !child_of(&ctx, sym::result)) return ctx.set_args(kw);
    ctx.check_args(kw);  // the result's keys with the rest, so nothing below fails half-way
    Dict rest = kw;
    rest.erase("result");
    record_result(r, element_value(&ctx), *result);
    ctx.set_args(rest);
}

namespace {
/// A summary counter that set_summary hands to the summary's own check: an integer or its decimal text.
ArgSpec kCount(const char *name) { return arg(name, {TypeTag::Int, TypeTag::Text}); }
}  // namespace

const MethodTable &recording_methods() {
    static const MethodTable table = {
        method<&set_result>("set_result")
            .caller()
            .reads({arg("result", TypeTag::Dict).mandatory()})
            .doc("Records the current context's result and counts it, once, into its script's and the suite's "
                 "summaries."),
        method<&set_sectiontype>("set_sectiontype")
            .untraced()
            .caller()
            .checks({arg("unittest", TypeTag::Bool).mandatory()})
            .doc("Says whether the scripts are unit tests, whose plain sections count their results."),
        // init-info and run-info setters
        method<&set_attribute>("set_attribute")
            .checks({arg("mailEnclosures", TypeTag::List), arg("archivefile", TypeTag::Text),
                     arg("xref", TypeTag::Dict), arg("id", TypeTag::Dict), arg("description", TypeTag::Text)})
            .caller()
            .hands_on_keys()
            .doc("Hands the keys to the current context's own set_args."),
        method<&set_initinfo>("set_initinfo")
            .caller()
            .hands_on_keys()
            .doc("Hands the keys to the current context's init-info record."),
        method<&set_runinfo>("set_runinfo")
            .caller()
            .hands_on_keys()
            .doc("Hands the keys to the current context's run-info record."),
        method<&set_ancestor_initinfo>("set_ancestor_initinfo")
            .caller()
            .hands_on_keys()
            .doc("Hands the keys to the init-info record of the context `generations` levels up (1 by default)."),
        method<&set_brix>("set_brix")
            .caller()
            .hands_on_keys()
            .doc("Hands the keys to the suite's product-family package tree."),
        method<&add_brix_packages>("add_brix_packages")
            .caller()
            .checks({arg("packages", TypeTag::List).mandatory()})
            .doc("Adds (name, version) pairs to the suite's product-family package tree."),
        method<&set_summary>("set_summary")
            .caller()
            .reads({kCount("aborted"), kCount("passed"), kCount("passx"), kCount("blocked"), kCount("skipped"),
                    kCount("errored"), kCount("failed"), kCount("unknown"), kCount("never_ran")})
            .doc("Sets counters of the current test suite's or test script's summary."),
        method<&set_vantaextra>("set_vantaextra")
            .untraced()
            .needs(Needs::TestManagement)
            .caller()
            .hands_on_keys()
            .doc("Stores the keys, upper-cased, as the current test's custom test-management fields."),
        method<&set_vanta>("set_vanta")
            .untraced()
            .needs(Needs::TestManagement)
            .caller()
            .hands_on_keys()
            .doc("Hands the keys to the test-management record of the suite above the current context."),
        // run-info markers and test-script handlers
        method<&add_checkpoint>("add_checkpoint")
            .checks({arg("name", TypeTag::Text).mandatory(), arg("result", TypeTag::Text).mandatory()})
            .caller()
            .doc("Adds a named checkpoint with its result to the current section."),
        method<&runinfo_marker<kUserField, kOpUserField>>("add_userfield")
            .checks({arg("name", TypeTag::Text).mandatory(), arg("value", TypeTag::Text).mandatory()})
            .caller()
            .doc("Adds a user field to the current context's run-info."),
        method<&runinfo_marker<kAbort, kOpAbort>>("abort")
            .checks({arg("condition", TypeTag::Text).mandatory(), arg("abortfile", TypeTag::Text).mandatory()})
            .caller()
            .doc("Records an abort in the current context's run-info."),
        method<&runinfo_marker<kPause, kOpPause>>("pause")
            .checks({arg("condition", TypeTag::Text).mandatory(), arg("pausefile", TypeTag::Text).mandatory()})
            .caller()
            .doc("Records a pause in the current context's run-info."),
        method<&unpause>("unpause").untraced().caller().doc(
            "Ends the latest open pause of the current context's run-info."),
        method<&abort_testsuite>("abort_testsuite")
            .checks({arg("time", TypeTag::Text), arg("type", TypeTag::Text)})
            .caller()
            .doc("Records the abort of the whole test suite."),
        method<&add_testscript_kivhandler>("add_testscript_kivhandler")
            .caller()
            .checks({arg("name", TypeTag::Text).mandatory(), arg("criteria", TypeTag::Text).mandatory(),
                     arg("type", TypeTag::Text)})
            .doc("Adds a handler entry (type testcase or section) to the current test script's init-info."),
    };
    return table;
}

}  // namespace kiv::server
