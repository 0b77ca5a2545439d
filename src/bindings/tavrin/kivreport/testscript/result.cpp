// tavrin.kivreport.testscript.result: the result element.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscript/result.h"

namespace nb = nanobind;

// Binds kiv::Result into the module as the last step, after common setup and the element module's
// import.
NB_MODULE(result, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::Result>(m);
}
