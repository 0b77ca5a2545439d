// tavrin.kivreport.runinfo.userfield: the user field of a run-info record.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/runinfo/userfield.h"

namespace nb = nanobind;

NB_MODULE(userfield, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.utils.argschecker");
    kiv::py::bind<kiv::UserField>(m);
}
