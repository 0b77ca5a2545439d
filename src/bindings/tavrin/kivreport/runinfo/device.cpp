// tavrin.kivreport.runinfo.device: the device command record.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/runinfo/device.h"

namespace nb = nanobind;

NB_MODULE(device, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    // The log-file pointer of the command's output is bound there.
    nb::module_::import_("tavrin.kivreport._package");
    kiv::py::bind<kiv::Device>(m);
}
