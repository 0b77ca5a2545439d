// tavrin.kivreport.template: the smallest element class.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/template.h"

namespace nb = nanobind;

// Binds kiv::SampleClass into the module, following the same order: common setup, element module,
// then the class.
NB_MODULE(template, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::SampleClass>(m);
}
