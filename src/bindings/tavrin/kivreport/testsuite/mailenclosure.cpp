// tavrin.kivreport.testsuite.mailenclosure: the mail enclosure.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/testsuite/mailenclosure.h"

namespace nb = nanobind;

// Binds the mail enclosure's class; the element module is imported beforehand because it registers
// the element base class.
NB_MODULE(mailenclosure, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    kiv::py::bind<kiv::MailEnclosure>(m);
}
