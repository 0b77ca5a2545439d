// tavrin.kivreport.logview.logviewbuilder: the HTML log view of a run. The page is built natively
// (core `logview`); Jinja2 renders it through the template port installed here.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "common/common.h"
#include "common/convert.h"
#include "common/release.h"
#include "common/template_renderer.h"
#include "logview/logview.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

/// The results package's value of that name ("passed" is `Passed`).
nb::object result_value(std::string_view name) {
    std::string cls(name);
    cls[0] = char(cls[0] - 'a' + 'A');
    return nb::module_::import_("tavrin.results").attr(cls.c_str());
}

nb::object get_overall_result(nb::handle summary) {
    // Each counter is read as the object answers it, and counts when it is not zero.
    auto on = [&](const char *name) -> int64_t {
        int t = PyObject_IsTrue(nb::getattr(summary, name).ptr());
        if (t < 0) throw nb::python_error();
        return t;
    };
    kiv::logview::OutcomeCounts c;
    c.failed = on("failed");
    c.errored = on("errored");
    c.aborted = on("aborted");
    c.blocked = on("blocked");
    c.skipped = on("skipped");
    return result_value(kiv::logview::outcome_name(kiv::logview::overall_result(c)));
}

}  // namespace

NB_MODULE(logviewbuilder, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.results");
    kiv::py::install_template_renderer(m);

    kiv::py::def(
        m, "generate_html", [](nb::handle context) { return kiv::logview::generate_html(kiv::py::to_value(context)); },
        "context"_a.none(),
        "The HTML log view of the test suite `context`: per test script, its common setup, test cases and "
        "common cleanup with their results, and each section's slice of the log.");
    kiv::py::def(m, "get_overall_result", &get_overall_result, "summary"_a.none(),
                 "The run's result from a summary: Passed, rolled up with Failed, Errored, Aborted, Blocked and "
                 "Skipped for each of those counters that is not zero.");
}
