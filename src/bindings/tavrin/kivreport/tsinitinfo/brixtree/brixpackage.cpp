// tavrin.kivreport.tsinitinfo.brixtree.brixpackage: one loaded package of the product family.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/tsinitinfo/brixtree/brixpackage.h"

namespace nb = nanobind;

// Binds the package's class as the last step, after the shared setup and the imports of the
// element base and argument checker modules.
NB_MODULE(brixpackage, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.utils.argschecker");
    kiv::py::bind<kiv::BrixPackage>(m);
}
