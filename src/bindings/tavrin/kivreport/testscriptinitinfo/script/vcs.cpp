// tavrin.kivreport.testscriptinitinfo.script.vcs: the source-control record of a test script.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscriptinitinfo/script/vcs.h"

namespace nb = nanobind;

// Binds the record's class once the element base module and the argument checker are imported, so
// a failed import stops the load early.
NB_MODULE(vcs, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.utils.argschecker");
    kiv::py::bind<kiv::VCS>(m);
}
