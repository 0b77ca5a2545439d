// tavrin.kivreport.tsinitinfo.params.maxbound: the run's limits.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/tsinitinfo/params/maxbound.h"

namespace nb = nanobind;

// Binds the class of the limits after importing the element base and argument checker modules; an
// import error leaves nothing bound.
NB_MODULE(maxbound, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.utils.argschecker");
    kiv::py::bind<kiv::MaxBound>(m);
}
