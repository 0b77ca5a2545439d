// tavrin.kivreport.initinfo.dut: the unit-under-test record.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/initinfo/dut.h"

namespace nb = nanobind;

NB_MODULE(dut, m) {
    kiv::py::init_common();
    // Loads the owner of the elements' shared reference counting before the record is bound; the
    // result is dropped.
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::DUT>(m);
}
