// tavrin.kivreport.testscript.testsegment: the section element.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscript/testsegment.h"

namespace nb = nanobind;
using namespace kiv;

NB_MODULE(testsegment, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport._package");
    nb::module_::import_("tavrin.kivreport.infra");
    nb::module_::import_("tavrin.kivreport.testscript.commonsubsegment");
    nb::module_::import_("tavrin.kivreport.testscript.teststage");
    nb::module_::import_("tavrin.kivreport.handlers");
    nb::module_::import_("tavrin.kivreport.testscript.result");
    py::bind<TestSegment>(m);
}
