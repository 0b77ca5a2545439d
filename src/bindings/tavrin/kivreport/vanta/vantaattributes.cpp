// tavrin.kivreport.vanta.vantaattributes: one attribute of the test-management record.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/vanta/vantaattributes.h"

namespace nb = nanobind;

// The shared setup and both imports come before the bind; an import that fails throws, so
// kiv::VantaAttribute is then not bound.
NB_MODULE(vantaattributes, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.utils.argschecker");
    kiv::py::bind<kiv::VantaAttribute>(m);
}
