// tavrin.kivreport.runinfo.device: the device command record.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/runinfo/device.h"

namespace nb = nanobind;

// Binds kiv::Device into the module, with the element module imported beforehand so that it is
// already loaded.
NB_MODULE(device, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::Device>(m);
}
