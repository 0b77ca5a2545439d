// tavrin.kivreport.nimb.nimblive: a live simulated device.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/nimb/nimblive.h"

namespace nb = nanobind;

// Binds kiv::NimbLive into the module, after importing the element module; if that import raises,
// nothing is bound.
NB_MODULE(nimblive, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::NimbLive>(m);
}
