// tavrin.kivreport.handlers: handlers, handler sections and their init-info.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/handlers.h"

namespace nb = nanobind;

NB_MODULE(handlers, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.infra");
    nb::getattr(nb::module_::import_("tavrin.kivreport.runinfo"), "RunInfo");  // sections hold one
    kiv::py::bind<kiv::KivHandler>(m);
    kiv::py::bind<kiv::InfraHandlerSection>(m);
    kiv::py::bind<kiv::InfraHandlerInitInfo>(m);
}
