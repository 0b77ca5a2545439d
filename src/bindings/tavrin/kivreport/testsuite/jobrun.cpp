// tavrin.kivreport.testsuite.jobrun: the job run.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testsuite/jobrun.h"

namespace nb = nanobind;

// Binds the job run's class, importing the element module first so that the base class is already
// registered.
NB_MODULE(jobrun, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::JobRun>(m);
}
