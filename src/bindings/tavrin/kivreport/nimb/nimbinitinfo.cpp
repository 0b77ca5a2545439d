// tavrin.kivreport.nimb.nimbinitinfo: the start settings of a simulated device.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/nimb/nimbinitinfo.h"

namespace nb = nanobind;

NB_MODULE(nimbinitinfo, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::NimbInitInfo>(m);
}
