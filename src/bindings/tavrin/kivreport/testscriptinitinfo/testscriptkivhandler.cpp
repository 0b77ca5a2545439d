// tavrin.kivreport.testscriptinitinfo.testscriptkivhandler: the handler entry of a test script.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testscriptinitinfo/testscriptkivhandler.h"

namespace nb = nanobind;

NB_MODULE(testscriptkivhandler, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.exceptions.kivreport_errors");
    nb::module_::import_("tavrin.kivreport.utils.argschecker");
    // The logger is the interpreter's object, so it is read from the logging tree, never stored.
    auto cls = kiv::py::bind<kiv::TestScriptKivHandler>(m);
    cls.def_prop_ro(
        "log",
        [](const kiv::TestScriptKivHandler &) {
            return nb::module_::import_("logging").attr("getLogger")(kiv::TestScriptKivHandler::kLoggerName);
        },
        "The logger of this module, where a refused type is logged.");
    kiv::py::name_property(cls, "log");
}
