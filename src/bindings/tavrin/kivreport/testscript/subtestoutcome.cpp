// tavrin.kivreport.testscript.subtestoutcome: the subtest element.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscript/subtestoutcome.h"

namespace nb = nanobind;
using namespace kiv;

// Binds SubTestOutcome into the module after importing basetestoutcome, which in turn loads the
// element module and the decorators.
NB_MODULE(subtestoutcome, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.testscript.basetestoutcome");
    py::bind<SubTestOutcome>(m);
}
