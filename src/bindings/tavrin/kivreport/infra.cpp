// tavrin.kivreport.infra: log-file pointer, cross reference, checkpoint, image, pause and error.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/infra.h"

namespace nb = nanobind;

NB_MODULE(infra, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::LogFile>(m);
    kiv::py::bind<kiv::XRef>(m);
    kiv::py::bind<kiv::Checkpoint>(m);
    kiv::py::bind<kiv::Image>(m);
    kiv::py::bind<kiv::Pause>(m);
    kiv::py::bind<kiv::ErrorType>(m);
}
