// tavrin.kivreport.testscript.teststage: the step element.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/names.h"
#include "elements/testscript/teststage.h"

namespace nb = nanobind;
using namespace kiv;

NB_MODULE(teststage, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    m.attr("MAX_STEP_DEPTH") = kMaxStepDepth;
    // The id is also assigned through the element, so that a holder's look-up follows the change.
    py::bind<TestStage>(m).def_prop_rw(
        "id", [](TestStage &s) { return py::field_to_py(s.get(sym::id)); },
        [](TestStage &s, nb::handle v) { s.set_id(py::py_to_field(v)); }, nb::arg("value").none(),
        "The step's id within its holder.");
}
