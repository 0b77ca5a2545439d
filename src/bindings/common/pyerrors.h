// Core errors as Python errors: the one translator of every core error type, and the Python error
// classes, whose parameters and messages come from the core's error table.
#pragma once
#include <nanobind/nanobind.h>

#include <utility>

#include "common/common.h"
#include "common/release.h"
#include "errors/errors.h"

namespace kiv::py {

namespace nb = nanobind;

/// Registers the translator of the core's error types with nanobind; called once, by init_common.
/// ArgumentError and ServerError become the classes of the two error modules, RemoteError and
/// ElementError the interpreter's class they name, InvariantError SystemError, std::system_error
/// OSError with its errno; anything else is left to nanobind's defaults.
void register_error_translator();

/// The server error of fault `code` with `text` as its message, made as that class is made: the
/// base error with the text as its fault string, the others with `message`. Null for a code that
/// names no server error. The one mapping from a fault to a Python class, for the translator and
/// the client alike.
KIV_PY_API nb::object server_error(int code, nb::handle text);

/// Raises the class of argument error `kind`, built with `args` as its positional arguments.
[[noreturn]] KIV_PY_API void raise_argument_error(ArgErrorKind kind, nb::tuple args);

/// The message of `spec` made from Python values, one per parameter, as the interpreter makes it:
/// `str` of each value, `", ".join` of the items' `str`, or `"%s" % value`. Conversion errors pass out.
KIV_PY_API nb::str python_message(const ErrorSpec &spec, const nb::handle *params);
/// The Python value of a parameter default of the table.
KIV_PY_API nb::object default_value(ParamDefault d);

/// Body of an argument error's `__init__`: sets `message`.
KIV_PY_API void init_argument_error(const ErrorSpec &spec, nb::handle self, const nb::handle *params);
/// Body of a server error's `__init__`: sets `message` (the given one when true, else the text of
/// the table) and initialises the KivReportError base with it.
KIV_PY_API void init_server_error(const ErrorSpec &spec, nb::handle self, const nb::handle *params, nb::handle message);

namespace detail {
template <size_t> using handle_at = nb::handle;

/// The nanobind argument of parameter I of S: its name, None accepted, and its default if any.
template <const ErrorSpec &S, size_t I> auto param_arg() {
    constexpr const ErrorParam &p = S.params[I];
    if constexpr (p.dflt == ParamDefault::Required) return nb::arg(p.name).none();
    else return nb::arg(p.name).none() = default_value(p.dflt);
}

template <const ErrorSpec &S, size_t... I> nb::object argument_error_init(std::index_sequence<I...>) {
    return kiv::py::function(
        [](nb::handle self, handle_at<I>... p) {
            const nb::handle params[] = {p..., nb::handle()};
            init_argument_error(S, self, params);
        },
        nb::is_method(), param_arg<S, I>()...);
}

template <const ErrorSpec &S, size_t... I> nb::object server_error_init(std::index_sequence<I...>) {
    return kiv::py::function(
        [](nb::handle self, handle_at<I>... p, nb::handle message) {
            const nb::handle params[] = {p..., nb::handle()};
            init_server_error(S, self, params, message);
        },
        nb::is_method(), param_arg<S, I>()..., nb::arg("message").none() = nb::none());
}
}  // namespace detail

/// `__init__(self, <parameters of S>)` of an argument error class.
template <const ErrorSpec &S> nb::object argument_error_init() {
    return detail::argument_error_init<S>(std::make_index_sequence<S.arity()>());
}
/// `__init__(self, <parameters of S>, message=None)` of a server error class.
template <const ErrorSpec &S> nb::object server_error_init() {
    return detail::server_error_init<S>(std::make_index_sequence<S.arity()>());
}

}  // namespace kiv::py
