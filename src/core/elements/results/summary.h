// tavrin.kivreport.results.summary: the result counters of a test script, the suite or a test group.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(aborted, "aborted")
KIV_SHARED_SYM(passed, "passed")
KIV_SHARED_SYM(passx, "passx")
KIV_SHARED_SYM(blocked, "blocked")
KIV_SHARED_SYM(skipped, "skipped")
KIV_SHARED_SYM(errored, "errored")
KIV_SHARED_SYM(failed, "failed")
}  // namespace kiv::sym

namespace kiv {

/// Nine integer counters, one per counted result value, with the total and the success rate that
/// the result counter gives; written as a "summary" element or as bare counters for the summary file.
class Summary : public Element {
    KIV_ELEMENT(Summary, Element)

    /// The counters' field names, in the order the constructor makes them.
    static const std::vector<Sym> &counters();
    /// The counter of a result value (`passed` …), or null when the value is not counted.
    static std::optional<Sym> counter_of(std::string_view value);

    /// Adds one to the counter of `value` when it is a counted result value; false otherwise.
    /// Throws ElementError(Value), changing nothing, when the count cannot be held (`holds`).
    bool count(std::string_view value);
    /// Whether adding `delta` to `counter` can be held: the counter and the total stay within 64 bits.
    bool holds(Sym counter, int64_t delta) const;
    /// Sum of the counters, never wrapped: an integer, or a real when it is past 64 bits (which only
    /// direct assignments to the fields can bring about). A counter that holds no count adds nothing.
    Value total() const;
    /// The checks of `set_args`, and then that the counters it sets keep their total within 64 bits.
    void check_args(const Dict &kw) const override;
    /// Passed results (`passed` and `passx`) in per cent of the total; 0.0 for no results.
    double success_rate() const;
    /// A counter, `total` or `success_rate` by name; nullopt for any other name.
    std::optional<Value> item(std::string_view name) const;

    void generate_dom(xml::Sink &sink) override;
    /// The counters, total and success rate as bare elements under the sink's current element.
    void generate_resultsonly_dom(xml::Sink &sink);
};

}  // namespace kiv
