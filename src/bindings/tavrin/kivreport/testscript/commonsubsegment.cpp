// tavrin.kivreport.testscript.commonsubsegment: the common subsection element.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscript/commonsubsegment.h"

namespace nb = nanobind;
using namespace kiv;

// Binds CommonSubSegment into the module; the element module is loaded first, and an error from it
// leaves the class unbound.
NB_MODULE(commonsubsegment, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    py::bind<CommonSubSegment>(m);
}
