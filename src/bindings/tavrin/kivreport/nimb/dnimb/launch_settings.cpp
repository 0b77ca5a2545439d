// tavrin.kivreport.nimb.dnimb.launchspec: the launch settings of the simulated-device variant.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/nimb/dnimb/launch_settings.h"

namespace nb = nanobind;

NB_MODULE(launchspec, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::LaunchSpec>(m);
}
