// tavrin.kivreport.testscript.testoutcome: the test-case element.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscript/testoutcome.h"

namespace nb = nanobind;
using namespace kiv;

// Binds TestOutcome into the module after importing basetestoutcome and the decorators; the
// element module is loaded through the former.
NB_MODULE(testoutcome, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.testscript.basetestoutcome");
    nb::module_::import_("tavrin.kivreport.toplevel.decorators");
    py::bind<TestOutcome>(m);
}
