// tavrin.kivreport.results.rollupoutcome: the roll-up result.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/results/rollupoutcome.h"

namespace nb = nanobind;

// Binds kiv::RollUpOutcome into the module once the element module is loaded; an import error
// there leaves it unbound.
NB_MODULE(rollupoutcome, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::RollUpOutcome>(m);
}
