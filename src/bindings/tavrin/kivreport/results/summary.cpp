// tavrin.kivreport.results.summary: the summary counters, a result counter of the product family.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "common/xmltree.h"
#include "elements/results/summary.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(summary, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    auto cls = kiv::py::bind<kiv::Summary>(m).def(
        "generate_resultsonly_dom",
        [](kiv::Summary &s, nb::handle parent) {
            kiv::py::EtSink sink(parent);
            kiv::py::DirectCall direct(&s, "generate_resultsonly_dom");
            s.generate_resultsonly_dom(sink);
        },
        "parent"_a, "Appends the counters, total and success rate under `parent`, without a wrapper element.");
    // The counter base cannot be a second native base: the interface registers the class instead.
    nb::module_::import_("tavrin.results.counter").attr("ResultCounter").attr("register")(cls);
}
