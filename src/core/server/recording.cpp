// Result recording: a context's result is stored in its result element and counted once into the
// summaries of its test script and of the suite; recording again moves that count. The setters of
// init-info, run-info, the package tree, summaries and test-management records, and the run-info
// markers, each all or nothing.
#include "server/recording.h"

#include <array>
#include <string>
#include <utility>

#include "element/symbol.h"
#include "elements/results/summary.h"
#include "server/runner.h"

namespace kiv::server {

namespace {

// --- small helpers -------------------------------------------------------------------------------

[[noreturn]] void key_error(std::string_view key) { throw RemoteError("KeyError", "'" + std::string(key) + "'"); }

const Value &need(const Dict &kw, std::string_view key) {
    const Value *v = kw.find(key);
    if (!v) key_error(key);
    return *v;
}

/// The caller's identity, as the request gives it.
struct Who {
    Value host, pid;
};
Who who_of(const Dict &kw) { return {need(kw, "clienthost"), need(kw, "pid")}; }

Element *elem(const Value &v) { return v.is_element() ? v.as_element() : nullptr; }

/// The element in field `s` of `e`, or null.
Element *child_of(const Element *e, Sym s) {
    const Value *v = e ? e->find(s) : nullptr;
    return v ? elem(*v) : nullptr;
}

std::string ascii_lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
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
    throw RemoteError("TypeError", "argument after ** must be a mapping, not " + v.type_name());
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
    std::string lower = ascii_lower(tag);
    if (lower == "testscript") return true;
    const Value &unittest = r.state.unittest;
    return unittest.is_bool() && unittest.as_int() == 1 && lower == "section";
}

/// The nearest test script at or above `e`, by walking up the parents (no fixed number of hops).
Element *enclosing_script(Element *e) {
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
    if (v && v->is_text()) throw RemoteError("TypeError", "can only concatenate str (not \"int\") to str");
    throw RemoteError("TypeError", "unsupported operand type(s) for +: '" + type + "' and 'int'");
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
    bool changed = false;                      ///< the context's entry changes
};

CountPlan plan_count(Runner &r, const Value &cur, const Value *value) {
    CountPlan plan;
    Element *ctx = elem(cur);
    std::optional<Sym> counter;
    if (value && value->is_text()) counter = Summary::counter_of(value->as_text());
    if (counter && is_counted_context(r, cur)) {
        Element *script = enclosing_script(ctx);
        Element *script_summary = summary_of(script), *suite_summary = summary_of(r.state.suite());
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
    for (const Move &m : plan.moves) counter_value(*m.summary, m.counter);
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
        if (Value *v = result->as_dict().find("value"); v && v->is_text()) *v = Value(ascii_lower(v->as_text()));
    Who w = who_of(kw);
    Value cur = current(r, w);
    Element *ctx = elem(cur);
    Element *holder = child_of(ctx, sym::result);
    // A context that neither holds a result nor counts one (no context, the suite, a handler or a
    // handler section) is refused, not passed over in silence.
    if (!ctx || (!holder && !is_counted_context(r, cur))) return refuse(r, cur, kSetResult, w);
    if (!result) key_error("result");
    if (!result->is_dict()) not_a_mapping(*result);
    const Dict &given = result->as_dict();
    const Value *value = given.find("value");
    if (value && value->is_none())
        throw ArgumentError(ArgErrorKind::TypeMismatch,
                            {TypeSpec::of(TypeTag::Text).as_value(), Value(type_of(*value)), Value("value")});
    if (holder) holder->check_args(given);
    else if (!value) key_error("value");
    CountPlan plan = plan_count(r, cur, value);
    if (holder) holder->set_args(given);
    apply_count(r, ctx, plan);
}

void set_sectiontype(Runner &r, Dict &kw) {
    Who w = who_of(kw);
    current(r, w);  // an unknown or terminated client fails here, before the switch changes
    r.state.unittest = need(kw, "unittest");
}

// --- the table -----------------------------------------------------------------------------------

ArgSpec text(const char *key, bool mandatory) { return {key, mandatory, TypeSpec::of(TypeTag::Text)}; }

const ArgSpec kPid = text("pid", true), kHost = text("clienthost", true);

}  // namespace

const MethodTable &recording_methods() {
    static const MethodTable table = {
        method<&set_result>("set_result").checks({kPid, kHost})
            .doc("Records the current context's result and counts it, once, into its script's and the suite's "
                 "summaries."),
        method<&set_sectiontype>("set_sectiontype").untraced()
            .checks({kPid, kHost, {"unittest", true, TypeSpec::of(TypeTag::Bool)}})
            .doc("Says whether the scripts are unit tests, whose plain sections count their results."),
    };
    return table;
}

}  // namespace kiv::server
