/*
 * Walks from the report root through testsuite, initinfo and params to the record that a dotted
 * path names, and sets the path's last part there. A missing record ends the walk with nothing
 * written.
 */
#include "server/suite_port.h"

#include "element/symbol.h"

namespace kiv::server {

namespace {

Element *child_element(Element *e, std::string_view field) {
    if (!e) return nullptr;
    const Value &v = e->get(intern(field));
    return v.is_element() ? v.as_element() : nullptr;
}

}  // namespace

void RootSuitePort::set_below_params(std::string_view path, Value value) {
    Element *rec = child_element(child_element(child_element(root_, "testsuite"), "initinfo"), "params");
    for (;;) {
        if (!rec) return;
        size_t dot = path.find('.');
        if (dot == std::string_view::npos) break;
        // For report.errwatch.alignment the walk enters report, then errwatch, and leaves
        // alignment as the field to set.
        rec = child_element(rec, path.substr(0, dot));
        path.remove_prefix(dot + 1);
    }
    rec->set(intern(path), std::move(value));
}

void RootSuitePort::set_flag(std::string_view field, bool value) { set_below_params(field, Value(value)); }

void RootSuitePort::set_max(std::string_view field, const Value &value) {
    set_below_params(std::string("max.") + std::string(field), value);
}

}  // namespace kiv::server
