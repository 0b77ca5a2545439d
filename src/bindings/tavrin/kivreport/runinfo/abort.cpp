// tavrin.kivreport.runinfo.abort: the abort record of a run-info record.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/runinfo/abort.h"

namespace nb = nanobind;

NB_MODULE(abort, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::Abort>(m);
}
