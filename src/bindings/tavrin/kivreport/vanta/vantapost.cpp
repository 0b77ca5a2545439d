// tavrin.kivreport.vanta.vantapost: the test-management post record.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/vanta/vantapost.h"

namespace nb = nanobind;

// Setup and the two imports run before kiv::VantaPost is bound, and a failed import throws before
// the bind is reached.
NB_MODULE(vantapost, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.utils.argschecker");
    kiv::py::bind<kiv::VantaPost>(m);
}
