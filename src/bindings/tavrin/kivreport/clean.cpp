// tavrin.kivreport.clean: the clean section and its init-info.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/clean.h"

namespace nb = nanobind;

NB_MODULE(clean, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::Clean>(m);
    kiv::py::bind<kiv::CleanInit>(m);
}
