// tavrin.kivreport.tsinitinfo.params.report.errwatch: the error watch's switches.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/tsinitinfo/params/report/errwatch.h"

namespace nb = nanobind;

// Binds the class of the switches after three imports: the element base, the report's error
// classes and the argument checker, which are thus loaded first.
NB_MODULE(errwatch, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.exceptions.kivreport_errors");
    nb::module_::import_("tavrin.kivreport.utils.argschecker");
    kiv::py::bind<kiv::ErrWatch>(m);
}
