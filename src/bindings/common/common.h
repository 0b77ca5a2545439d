// Set-up shared by every extension module of the package.
#pragma once
#include <nanobind/nanobind.h>

namespace kiv::py {

namespace nb = nanobind;

/// Exported from the shared binding library; nanobind types would otherwise hide these symbols.
#define KIV_PY_API __attribute__((visibility("default")))

/// Shares the calling module's nanobind state with this library (each shared object has its own
/// copy of that pointer) and registers the translators of core errors; idempotent.
KIV_PY_API void init_common_with(nanobind::detail::nb_internals *internals);
/// Called first by every module.
inline void init_common() { init_common_with(nanobind::detail::internals); }

constexpr const char *kArgumentErrorsModule = "tavrin.kivreport.exceptions.argument_errors";
constexpr const char *kServerErrorsModule = "tavrin.kivreport.exceptions.kivreport_errors";

/// Makes a Python class `name(bases)` in `module` whose methods are the given namespace entries;
/// this is how classes with a Python base (Exception, xmlrpc.client.Fault) are built.
KIV_PY_API nb::object make_class(nb::module_ &module, const char *name, nb::tuple bases, nb::dict ns);

/// When `e` is an interrupt that arrived while a request ran the interpreter's code, sets it pending
/// again: the request fails with it, and the serve loop, which looks for pending interrupts between
/// requests, then ends as the interpreter's own server does.
KIV_PY_API void keep_interrupt(const nb::python_error &e);

}  // namespace kiv::py
