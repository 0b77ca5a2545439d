// tavrin.kivreport.testscript.commonsubsegment: the common subsection element.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscript/commonsubsegment.h"

namespace nb = nanobind;
using namespace kiv;

NB_MODULE(commonsubsegment, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport._package");
    nb::module_::import_("tavrin.kivreport.infra");
    nb::module_::import_("tavrin.kivreport.testscript.teststage");
    nb::module_::import_("tavrin.kivreport.testscript.result");
    py::bind<CommonSubSegment>(m);
}
