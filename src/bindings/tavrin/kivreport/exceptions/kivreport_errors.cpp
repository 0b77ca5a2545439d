// tavrin.kivreport.exceptions.kivreport_errors: the server errors, which travel as XML-RPC faults.
#include <nanobind/nanobind.h>

#include <utility>

#include "common/common.h"
#include "common/pyerrors.h"

namespace nb = nanobind;
using namespace nb::literals;
using kiv::kServerErrors;

namespace {

/// Sets `faultCode` from the table by the name of the instance's own class, then initialises the fault.
void base_init(nb::handle self, nb::handle fault_string) {
    // Looked up on each construction, so the module's table only has to exist by the time an error
    // is created, not when this function is bound.
    nb::object codes = nb::module_::import_(kiv::py::kServerErrorsModule).attr("KivReportFaultCodes");
    // Uses the instance's actual type, so one initialiser serves the base and anything that
    // inherits it; a further subclass is looked up under its own name, not its parent's.
    nb::object code = nb::getattr(codes, nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__"));
    // Called on the class with self passed explicitly, since the instance already exists and only
    // needs its fault fields set.
    nb::module_::import_("xmlrpc.client").attr("Fault").attr("__init__")(self, code, fault_string);
}

/// `"%r" % self.faultString`.
nb::str base_repr(nb::handle self) {
    return nb::borrow<nb::str>(nb::str("%r").attr("__mod__")(self.attr("faultString")));
}

template <size_t... K> void bind_subclasses(nb::module_ &m, nb::handle base, std::index_sequence<K...>) {
    nb::tuple bases = nb::make_tuple(base);
    auto bind = [&](const kiv::ErrorSpec &spec, nb::object init) {
        nb::dict ns;
        ns["__init__"] = std::move(init);
        ns["__doc__"] = spec.doc;
        kiv::py::make_class(m, spec.name, bases, ns);
    };
    // Row 0 is the base; the subclasses follow in code order.
    (bind(kServerErrors[K + 1], kiv::py::server_error_init<kServerErrors[K + 1]>()), ...);
}

}  // namespace

NB_MODULE(kivreport_errors, m) {
    kiv::py::init_common();
    nb::object xmlrpc_client = nb::module_::import_("xmlrpc.client");
    nb::object attrdict = nb::module_::import_("tavrin.datastructures").attr("AttrDict");

    nb::dict faults;
    // Keyed by code, so two rows sharing a code would leave only the later name here, and also in
    // the inverse built from this dictionary below.
    for (const kiv::ErrorSpec &spec : kServerErrors) faults[nb::int_(spec.code)] = nb::str(spec.name);
    m.attr("KivReportFaults") = faults;
    nb::list pairs;
    for (auto [code, name] : faults) pairs.append(nb::make_tuple(name, code));
    m.attr("KivReportFaultCodes") = attrdict(pairs);

    nb::dict ns;
    ns["__init__"] = kiv::py::function(base_init, nb::is_method(), "faultString"_a.none() = nb::none());
    ns["__repr__"] = kiv::py::function(base_repr, nb::is_method());
    ns["__doc__"] = kServerErrors[0].doc;
    // Has to exist before bind_subclasses runs, which puts it in every subclass's bases.
    nb::object base = kiv::py::make_class(m, kServerErrors[0].name, nb::make_tuple(xmlrpc_client.attr("Fault")), ns);
    // One index fewer than there are rows, because K + 1 skips the base: with 4 rows, K runs 0 to
    // 2 and binds rows 1 to 3.
    bind_subclasses(m, base, std::make_index_sequence<std::size(kServerErrors) - 1>());
}
