// The switches and limits, written into (and carried between) the suites' parameter records.
#include "server/switches.h"

#include <string>

#include "element/symbol.h"

namespace kiv::server {

namespace {

/// Every field a switch or a limit writes, below a suite's `initinfo.params`.
constexpr std::string_view kFields[] = {
    "rerun",
    "uniquetid",
    "report.sort",
    "report.outofrange",
    "report.uniquesuites",
    "report.count_common_result_summary",
    "report.errwatch.alignment",
    "report.errwatch.traceback",
    "max.errors",
    "max.jobs",
};

Element *child_element(Element *e, std::string_view field) {
    const Value *v = e ? e->find(intern(field)) : nullptr;
    return v && v->is_element() ? v->as_element() : nullptr;
}

/// The record that holds `path` below the suite's parameters, and the field's name in it; null when
/// a record on the way is missing.
std::pair<Element *, std::string_view> record_of(Element *suite, std::string_view path) {
    Element *rec = child_element(child_element(suite, "initinfo"), "params");
    for (size_t dot; rec && (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1))
        rec = child_element(rec, path.substr(0, dot));
    return {rec, path};
}

void set_below_params(Element *suite, std::string_view path, Value value) {
    auto [rec, field] = record_of(suite, path);
    if (rec) rec->set(intern(field), std::move(value));
}

}  // namespace

void Switches::set(std::string_view field, bool value) { set_below_params(state_.suite(), field, Value(value)); }

void Switches::set_max(const Value *errors, const Value *jobs) {
    if (errors) set_below_params(state_.suite(), "max.errors", *errors);
    if (jobs) set_below_params(state_.suite(), "max.jobs", *jobs);
}

void Switches::carry_into(Element &suite) const {
    Element *from = state_.suite();
    if (!from || from == &suite) return;
    for (std::string_view path : kFields) {
        auto [rec, field] = record_of(from, path);
        if (const Value *v = rec ? rec->find(intern(field)) : nullptr) set_below_params(&suite, path, *v);
    }
}

}  // namespace kiv::server
