// tavrin.kivreport.testscript.basetestoutcome: the base of test cases and subtests.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscript/basetestoutcome.h"

namespace nb = nanobind;
using namespace kiv;

// Binds BaseTestOutcome into the module after loading two Python modules, the element one and the
// decorators; either one failing stops the import.
NB_MODULE(basetestoutcome, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.toplevel.decorators");
    py::bind<BaseTestOutcome>(m);
}
