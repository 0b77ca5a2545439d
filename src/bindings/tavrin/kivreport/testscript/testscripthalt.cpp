// tavrin.kivreport.testscript.testscripthalt: the test-script abort record.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscript/testscripthalt.h"

namespace nb = nanobind;

// Binds kiv::TestScriptHalt into the module after the element module's import, whose failure would
// keep this module from loading.
NB_MODULE(testscripthalt, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::TestScriptHalt>(m);
}
