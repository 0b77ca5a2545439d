// tavrin.kivreport.exceptions.argument_errors: the six errors of the keyword-argument checker.
#include <nanobind/nanobind.h>

#include <utility>

#include "common/common.h"
#include "common/pyerrors.h"

namespace nb = nanobind;

namespace {

/// `repr(self) + ": " + str(self.message)`.
nb::str error_str(nb::handle self) { return nb::str("{}: {}").format(nb::repr(self), nb::str(self.attr("message"))); }

// Takes the row numbers as template arguments because argument_error_init needs its table row at
// compile time; a runtime loop index could not select it. The fold at the end makes one class per
// row, in table order.
template <size_t... K> void bind_all(nb::module_ &m, std::index_sequence<K...>) {
    nb::tuple bases = nb::make_tuple(nb::handle(PyExc_Exception));
    auto bind = [&](const kiv::ErrorSpec &spec, nb::object init) {
        nb::dict ns;
        ns["__init__"] = std::move(init);
        // All classes share this one function; it reads the message attribute from the instance at
        // print time.
        ns["__str__"] = kiv::py::function(error_str, nb::is_method());
        ns["__doc__"] = spec.doc;
        kiv::py::make_class(m, spec.name, bases, ns);
    };
    (bind(kiv::kArgErrors[K], kiv::py::argument_error_init<kiv::kArgErrors[K]>()), ...);
}

}  // namespace

NB_MODULE(argument_errors, m) {
    kiv::py::init_common();
    bind_all(m, std::make_index_sequence<std::size(kiv::kArgErrors)>());
}
