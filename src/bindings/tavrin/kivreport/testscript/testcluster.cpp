// tavrin.kivreport.testscript.testcluster: test groups and their identifiers.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscript/testcluster.h"

namespace nb = nanobind;
using namespace kiv;

// Binds two classes into one module, TestClusterId before TestCluster, after the element module
// has been imported.
NB_MODULE(testcluster, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    py::bind<TestClusterId>(m);
    py::bind<TestCluster>(m);
}
