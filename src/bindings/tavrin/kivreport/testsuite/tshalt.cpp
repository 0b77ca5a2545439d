// tavrin.kivreport.testsuite.tshalt: the suite abort.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testsuite/tshalt.h"

namespace nb = nanobind;

// Binds the suite abort's class after the import that registers the element base class with
// nanobind.
NB_MODULE(tshalt, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::TSHalt>(m);
}
