// tavrin.kivreport.initinfo.interface: the interface record.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/initinfo/interface.h"

namespace nb = nanobind;

NB_MODULE(interface, m) {
    kiv::py::init_common();
    // The element module must be loaded before the bind, as it owns the elements' shared reference
    // counting.
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::Interface>(m);
}
