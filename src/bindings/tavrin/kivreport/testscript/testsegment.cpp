// tavrin.kivreport.testscript.testsegment: the section element.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscript/testsegment.h"

namespace nb = nanobind;
using namespace kiv;

// Binds TestSegment into the module after common setup and the element module's import, both done
// before the class.
NB_MODULE(testsegment, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    py::bind<TestSegment>(m);
}
