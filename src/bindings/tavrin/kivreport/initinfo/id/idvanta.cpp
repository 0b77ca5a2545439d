// tavrin.kivreport.initinfo.id.idvanta: the test-management ids of a test.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/initinfo/id/idvanta.h"

namespace nb = nanobind;

NB_MODULE(idvanta, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    // Imported only for the effect of loading it, like the element module above, and before the
    // class is bound.
    nb::module_::import_("tavrin.kivreport.utils.argschecker");
    kiv::py::bind<kiv::IdVanta>(m);
}
