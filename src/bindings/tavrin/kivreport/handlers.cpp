// tavrin.kivreport.handlers: handlers, handler sections and their init-info.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/handlers.h"

namespace nb = nanobind;

NB_MODULE(handlers, m) {
    kiv::py::init_common();
    // Imported before the binds because the element module owns the reference counting that
    // elements share; the returned module object itself is not needed.
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::KivHandler>(m);
    kiv::py::bind<kiv::InfraHandlerSection>(m);
    kiv::py::bind<kiv::InfraHandlerInitInfo>(m);
}
