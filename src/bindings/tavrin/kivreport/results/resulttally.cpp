// tavrin.kivreport.results.resulttally: the result tally.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/results/resulttally.h"

namespace nb = nanobind;

// Binds kiv::ResultTally into the module once the element module is loaded; an error there ends
// this import too.
NB_MODULE(resulttally, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::ResultTally>(m);
}
