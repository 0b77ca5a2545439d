// The spec, counting and XML forms of the summary counters.
#include "elements/results/summary.h"

#include "elements/infra.h"
#include "elements/names.h"
#include "errors/errors.h"

// Field names that only this file uses.
namespace kiv::sym {
// Keeps nine result counters as element fields and works out the total and the success rate from
// them on each request, so neither can go stale. Counters change through `count`, which adds one
// for a result value, or through the keyword arguments that `check_args` examines; both refuse a
// total past 64 bits. Fields can also be assigned directly, past those checks, so the sums read
// them through `as_count` and add up in 128 bits. The two writers give the same numbers in
// different orders.
KIV_SYM(unknown, "unknown")
KIV_SYM(never_ran, "never_ran")
}  // namespace kiv::sym

namespace kiv {

namespace {

/// The counters written as text forms in the summary element, under the names it gives them.
const std::pair<const char *, Sym> kTextChildren[] = {
    {"abort", sym::aborted}, {"pass", sym::passed},  {"passx", sym::passx},  {"fail", sym::failed},
    {"block", sym::blocked}, {"skip", sym::skipped}, {"error", sym::errored}};

/// The order of the summary file: `unknown` before `never_ran` there.
const Sym kResultsOnly[] = {sym::aborted, sym::passed,  sym::passx,   sym::failed,   sym::blocked,
                            sym::skipped, sym::errored, sym::unknown, sym::never_ran};

// Text passes the type check as well as integers, so `is_count` has to turn away text that is no
// count. `count_value` then converts what is stored: the text "12" ends up as the integer 12.
KeySpec counter_key(const char *name) {
    return key(name, {TypeTag::Text, TypeTag::Int}).only_if(&is_count, kCountWanted).stored_as(&count_value);
}

// Lets sums run over fields that hold anything: a missing field, or a value that `count_value`
// does not turn into an integer, counts as 0 instead of failing.
int64_t as_count(const Value *v) {
    if (!v) return 0;
    Value c = count_value(*v);
    return c.is_int() ? c.as_int() : 0;
}

/// Counts are 64-bit; their sums are taken wider, so that no total or rate ever wraps.
using Wide = __int128;

// Both bounds are included. Test a wide sum with this before narrowing it to `int64_t`, or the
// cast would change the number.
bool fits(Wide n) { return n >= INT64_MIN && n <= INT64_MAX; }

// Nine 64-bit terms stay below 2^67 in size, so this sum cannot overflow the 128-bit type.
Wide wide_total(const Element &e) {
    Wide n = 0;
    for (Sym s : Summary::counters()) n += as_count(e.find(s));
    return n;
}

/// Decimal digits of a wide integer.
std::string wide_text(Wide n) {
    // `std::to_string` takes no 128-bit integer, so it serves only values that fit. Zero leaves
    // here too, which is why the digit loop below never yields empty text.
    if (fits(n)) return std::to_string(int64_t(n));
    bool negative = n < 0;
    // The negation is done on the unsigned type, where it is defined for every value; negating the
    // most negative signed number would overflow.
    unsigned __int128 u = negative ? -(unsigned __int128)n : (unsigned __int128)n;
    // Digits come out lowest first and go in at the front: 120 grows as "0", "20", "120".
    std::string digits;
    while (u) digits.insert(digits.begin(), char('0' + int(u % 10))), u /= 10;
    return negative ? "-" + digits : digits;
}

/// A text form for the summary element: none as empty text.
void write_text(xml::Sink &sink, std::string_view tag, const Value &v) {
    // The element is opened and closed whatever the value is, so an empty value still leaves its
    // tag in the output.
    sink.start_element(tag, {});
    if (!v.is_none()) {
        std::string scratch;
        std::string_view text = safe_text(v, scratch);
        if (!text.empty()) sink.text(text);
    }
    sink.end_element();
}

}  // namespace

// A counter is named in several places that must agree: the fields, the keys and `counters()`
// here, and the lists that the two writers walk. One left out of `counters()` would be missing
// from the total and from `keys`.
const ClassSpec Summary::spec{{
    .name = "Summary",
    .module = "tavrin.kivreport.results.summary",
    .base = &Element::spec,
    .doc = "The result counters of a test script, the suite or a test group.",
    // The weight of the suite's summary is set when the job run stops; until then it is whole.
    .defaults = {{sym::tag, Value("summary")}, {sym::weight, Value(1.0)}},
    .fields = {field(sym::aborted, 0), field(sym::passed, 0), field(sym::passx, 0), field(sym::blocked, 0),
               field(sym::skipped, 0), field(sym::errored, 0), field(sym::failed, 0), field(sym::unknown, 0),
               field(sym::never_ran, 0)},
    // Counters stay integers: decimal text is stored as its number, anything else is refused.
    .keys = {{counter_key("aborted"), counter_key("passed"), counter_key("passx"), counter_key("failed"),
              counter_key("blocked"), counter_key("skipped"), counter_key("errored"), counter_key("never_ran"),
              counter_key("unknown")}},
    .methods = {{.name = "__getitem__",
                 .params = {param("name")},
                 .fn =
                     [](Element &e, CallArgs &a) {
                         // An index that is not text leaves `v` empty and so ends in the same key
                         // error as an unknown name, with its repr as the message.
                         std::optional<Value> v;
                         if (a[0].is_text()) v = static_cast<Summary &>(e).item(a[0].as_text());
                         if (!v)
                             throw ElementError(ElementError::Kind::Key, a[0].is_text() ? a[0].as_text() : a[0].repr());
                         return *v;
                     },
                 .doc = "A counter, `total` or `success_rate` by name."},
                {.name = "keys",
                 .fn =
                     [](Element &, CallArgs &) {
                         // `total` and `success_rate` are left out although `__getitem__` answers
                         // to them, so a `dict` copy holds the stored counters and no derived
                         // numbers.
                         std::vector<Value> names;
                         for (Sym s : counters()) names.emplace_back(sym_name(s));
                         return Value::list(std::move(names));
                     },
                 .doc = "The names of the counters, so that `dict(summary)` copies them.",
                 .returns = "list[str]"}},
    .properties = {{.name = "total",
                    .get = [](const Element &e) { return static_cast<const Summary &>(e).total(); },
                    .doc = "Number of counted results."},
                   {.name = "success_rate",
                    .get = [](const Element &e) { return Value(static_cast<const Summary &>(e).success_rate()); },
                    .doc = "Passed results in per cent of the total."}},
}};

const std::vector<Sym> &Summary::counters() {
    static const std::vector<Sym> names{sym::aborted, sym::passed, sym::passx,   sym::blocked,  sym::skipped,
                                        sym::errored, sym::failed, sym::unknown, sym::never_ran};
    return names;
}

// The match is on the whole field name: "passed" finds its counter, while "pass", the tag used in
// the summary element, finds none.
std::optional<Sym> Summary::counter_of(std::string_view value) {
    for (Sym s : counters())
        if (sym_name(s) == value) return s;
    return std::nullopt;
}

bool Summary::count(std::string_view value) {
    std::optional<Sym> s = counter_of(value);
    if (!s) return false;
    // Tested before the assignment, so a refused count leaves the counter as it was.
    if (!holds(*s, 1))
        throw ElementError(ElementError::Kind::Value,
                           "the " + sym_name(*s) + " count cannot be held: it would pass 64 bits");
    set(*s, Value(as_count(find(*s)) + 1));
    return true;
}

// Both tests are needed. With `failed` at 2^63-1 and `passed` at 0, one more pass fits its own
// counter but not the total; a negative value assigned to another counter could hide the reverse
// case.
bool Summary::holds(Sym counter, int64_t delta) const {
    return fits(Wide(as_count(find(counter))) + delta) && fits(wide_total(*this) + delta);
}

Value Summary::total() const {
    Wide n = wide_total(*this);
    return fits(n) ? Value(int64_t(n)) : Value(double(n));
}

// With 6 `passed`, 1 `passx` and 3 `failed` the rate is 100 * 7 / 10 = 70.0. Blocked, skipped and
// never-run results are in the total too, so they lower the rate.
double Summary::success_rate() const {
    Wide n = wide_total(*this);
    if (n == 0) return 0.0;
    return 100.0 * double(Wide(as_count(find(sym::passed))) + as_count(find(sym::passx))) / double(n);
}

void Summary::check_args(const Dict &kw) const {
    Element::check_args(kw);
    // The counters as the call would leave them: their total must be one that a count can hold.
    Wide n = wide_total(*this);
    // Walks this class's own keys and skips those the call does not give, whose counters keep
    // their present share of `n`.
    for (const KeySpec &k : *spec.keys) {
        const Value *v = kw.find(k.arg.name);
        if (!v) continue;
        Sym s = intern(k.arg.name);
        // Swaps the old count for the new one: with a total of 10 and `failed` at 3, a call that
        // sets `failed` to 5 gives 10 + 5 - 3 = 12.
        n += Wide(as_count(v)) - as_count(find(s));
        if (!fits(n)) {
            Value expecting("a count that keeps the total of the counters within 64 bits"), got(v->repr());
            throw ArgumentError(ArgErrorKind::TypeMismatch, {expecting, got, Value(k.arg.name)},
                                argmsg::type_mismatch(expecting.str(), got.str(), k.arg.name));
        }
    }
}

// The two derived names are tried first because they are no counters. A counter whose field is
// absent falls through to nullopt, like an unknown name.
std::optional<Value> Summary::item(std::string_view name) const {
    if (name == "total") return total();
    if (name == "success_rate") return Value(success_rate());
    if (std::optional<Sym> s = counter_of(name))
        if (const Value *v = find(*s)) return *v;
    return std::nullopt;
}

void Summary::generate_dom(xml::Sink &sink) {
    xml::Attrs attrs;
    unicode_attrs(attrs);
    Value tag = get_tag();
    std::string scratch;
    sink.start_element(safe_text(tag, scratch), attrs);
    for (const auto &[name, s] : kTextChildren) write_text(sink, name, get(s));
    generate_simple_elt_dom(sink, sym::never_ran);
    generate_simple_elt_dom(sink, sym::unknown);
    // Written from the wide sum and not from `total()`, which turns to a real past 64 bits and
    // would lose the low digits.
    write_text(sink, "total", Value(wide_text(wide_total(*this))));
    write_text(sink, "success_rate", Value(success_rate()));
    sink.end_element();
}

// Opens no element of its own, so the caller must have one open. The counters go out by their
// symbols, not under the short names of `kTextChildren`.
void Summary::generate_resultsonly_dom(xml::Sink &sink) {
    for (Sym s : kResultsOnly) generate_simple_elt_dom(sink, s);
    write_simple(sink, "total", Value(wide_text(wide_total(*this))));
    write_simple(sink, "success_rate", Value(success_rate()));
}

}  // namespace kiv
