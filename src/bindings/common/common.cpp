#include "common/common.h"

#include <nanobind/stl/string.h>

#include "common/convert.h"
#include "common/logsink.h"
#include "errors/errors.h"

namespace kiv::py {

nb::object make_class(nb::module_ &module, const char *name, nb::tuple bases, nb::dict ns) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    nb::object type = nb::module_::import_("builtins").attr("type");
    nb::object cls = type(name, bases, ns);
    module.attr(name) = cls;
    return cls;
}

namespace {

void translate(const std::exception_ptr &p, void *) {
    try {
        std::rethrow_exception(p);
    } catch (const ArgumentError &e) {
        nb::list args;
        for (auto &a : e.args()) args.append(from_value(a));
        nb::object cls = nb::module_::import_(kArgumentErrorsModule).attr(std::string(arg_error_name(e.kind())).c_str());
        nb::object err = cls(*nb::tuple(args));
        PyErr_SetObject(cls.ptr(), err.ptr());
    } catch (const ServerError &e) {
        std::string name(e.class_name());
        nb::object cls = nb::module_::import_(kServerErrorsModule).attr(name.c_str());
        nb::object err = e.code() == int(FaultCode::KivReportError) ? cls(e.message())
                                                                     : cls(nb::arg("message") = e.message());
        PyErr_SetObject(cls.ptr(), err.ptr());
    }
}

}  // namespace

void init_common_with(nanobind::detail::nb_internals *internals) {
    nanobind::detail::internals = internals;
    static bool done = false;
    if (done) return;
    done = true;
    nb::register_exception_translator(translate);
    install_log_sink();
}

}  // namespace kiv::py
