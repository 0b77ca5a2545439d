// Core errors as Python errors, and the bodies of the Python error classes.
#include "common/pyerrors.h"

#include "value/recursion.h"

#include <nanobind/stl/string.h>

#include <array>
#include <system_error>

#include "common/convert.h"
#include "element/element.h"
#include "errors/pytexts.h"

namespace kiv::py {

namespace {

// The length is passed explicitly, so the view needs no terminating NUL, and a NUL inside it does
// not cut the text short.
nb::str py_text(std::string_view s) { return nb::str(s.data(), s.size()); }

// `parts` must yield only `str` objects, as `PyUnicode_Join` converts nothing; callers turn each
// item into text first. The join returns a new reference, which is stolen rather than borrowed so
// that it is not leaked.
nb::str concat(std::string_view separator, nb::handle parts) {
    PyObject *s = PyUnicode_Join(py_text(separator).ptr(), parts.ptr());
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

nb::object error_class(const char *module, const char *name) { return nb::module_::import_(module).attr(name); }

/// Sets (does not raise) the argument error of `kind` built with `args`.
void set_argument_error(ArgErrorKind kind, nb::tuple args) {
    nb::object cls = error_class(kArgumentErrorsModule, spec_of(kind).name);
    // Calling the class runs its Python `__init__`. If that raises, the exception leaves before
    // `PyErr_SetObject`, and the caller sees that error instead of this one.
    nb::object err = cls(*args);
    PyErr_SetObject(cls.ptr(), err.ptr());
}

/// The interpreter's `", ".join(str(x) for x in items)`; TypeError when `items` cannot be iterated.
nb::object joined(nb::handle items) {
    nb::object it = nb::steal(PyObject_GetIter(items.ptr()));
    if (!it.is_valid()) {
        // Only a TypeError is replaced by the table's text; another error from the object's own
        // `__iter__` passes out unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        throw nb::type_error(pytext::join_not_iterable().c_str());
    }
    nb::list texts;
    // Null means either the end or a failure, which the `PyErr_Occurred` check after the loop
    // tells apart. Each item is a new reference, and `guard` drops it even when `str` of the item
    // throws.
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object guard = nb::steal(item);
        texts.append(nb::str(guard));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return concat(kJoinSeparator, texts);
}

nb::object piece(nb::handle value, MessagePiece p) {
    switch (p) {
    case MessagePiece::Text: return nb::str(value);
    case MessagePiece::Joined: return joined(value);
    // `%` unpacks a tuple as its argument list: `("a",)` gives `a`, while `("a", "b")` raises
    // TypeError, as it does in Python code.
    case MessagePiece::Percent: return nb::str("%s").attr("__mod__")(value);
    }
    KIV_ASSERT(false, "every piece kind is handled");
    return {};
}

}  // namespace

nb::object server_error(int code, nb::handle text) {
    std::string_view name = fault_class_name(code);
    if (name.empty()) return nb::object();
    nb::object cls = error_class(kServerErrorsModule, std::string(name).c_str());
    // The other classes take their own parameters first, so a positional text would land in one of
    // those; it has to be named.
    return code == int(FaultCode::KivReportError) ? cls(text) : cls(nb::arg("message") = text);
}

namespace {

// Rethrowing lets the catch clauses choose by type. An exception that none of them matches leaves
// this function and `translate` too, which is how nanobind gets to try its next translator.
void set_python_error(const std::exception_ptr &p) {
    try {
        std::rethrow_exception(p);
    } catch (const Interrupt &i) {
        restore_interrupt(i);
    } catch (const ArgumentError &e) {
        nb::list args;
        for (const Value &a : e.args()) args.append(from_value(a));
        set_argument_error(e.kind(), nb::tuple(args));
    } catch (const ServerError &e) {
        nb::object err = server_error(e.code(), py_text(e.message()));
        PyErr_SetObject((PyObject *)Py_TYPE(err.ptr()), err.ptr());
    } catch (const RemoteError &e) {
        // The core names one of the interpreter's own classes; an unknown name is a plain Exception.
        nb::object cls =
            nb::getattr(nb::module_::import_("builtins"), e.type_path().c_str(), nb::handle(PyExc_Exception));
        PyErr_SetObject(cls.ptr(), nb::str(e.what()).ptr());
    } catch (const ElementError &e) {
        // Stays RuntimeError for a kind that the switch does not list.
        PyObject *type = PyExc_RuntimeError;
        switch (e.kind()) {
        case ElementError::Kind::Attribute: type = PyExc_AttributeError; break;
        case ElementError::Kind::Type: type = PyExc_TypeError; break;
        case ElementError::Kind::Value: type = PyExc_ValueError; break;
        case ElementError::Kind::Recursion: type = PyExc_RecursionError; break;
        case ElementError::Kind::Key: type = PyExc_KeyError; break;
        }
        PyErr_SetString(type, e.what());
    } catch (const RecursionLimit &e) {
        PyErr_SetString(PyExc_RecursionError, e.what());
    } catch (const InvariantError &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (const std::system_error &e) {
        // The two-argument call fills `errno` and `strerror` and lets Python choose the subclass:
        // ENOENT gives a FileNotFoundError.
        nb::object err = nb::handle(PyExc_OSError)(e.code().value(), e.what());
        PyErr_SetObject(PyExc_OSError, err.ptr());
    }
}

void translate(const std::exception_ptr &p, void *) {
    // Making the Python error runs Python code (an error class's own, an import), which may raise:
    // that error is the one raised then, as where the interpreter makes an error, an interrupt that
    // lands there included; nanobind would otherwise raise its text as a RuntimeError.
    try {
        set_python_error(p);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const Interrupt &i) {
        restore_interrupt(i);
    }
}

}  // namespace

void register_error_translator() { nb::register_exception_translator(translate); }

void raise_argument_error(ArgErrorKind kind, nb::tuple args) {
    // The error must be set before the throw, because `nb::python_error` takes over the
    // interpreter's current error when it is constructed.
    set_argument_error(kind, std::move(args));
    throw nb::python_error();
}

nb::str python_message(const ErrorSpec &spec, const nb::handle *params) {
    // One slot per parameter, filled on first use: a parameter that the template names twice is
    // converted once, so its `__str__` runs once and both places read the same. One that the
    // template never names is not converted at all.
    std::array<nb::object, kMaxErrorParams> texts;
    nb::list parts;
    walk_template(
        spec, [&](std::string_view lit) { parts.append(py_text(lit)); },
        [&](size_t i) {
            if (!texts[i].is_valid()) texts[i] = piece(params[i], spec.params[i].piece);
            parts.append(texts[i]);
        });
    return concat("", parts);
}

nb::object default_value(ParamDefault d) {
    switch (d) {
    case ParamDefault::EmptyText: return nb::str("");
    case ParamDefault::Zero: return nb::int_(0);
    // A required parameter has no default to give; `param_arg` does not ask for one, and here it
    // would get None.
    case ParamDefault::None:
    case ParamDefault::Required: break;
    }
    return nb::none();
}

void init_argument_error(const ErrorSpec &spec, nb::handle self, const nb::handle *params) {
    nb::setattr(self, "message", python_message(spec, params));
}

void init_server_error(const ErrorSpec &spec, nb::handle self, const nb::handle *params, nb::handle message) {
    // Truth decides, not presence: None and an empty string both lead to the table's text. A
    // negative result means that the object's own truth test raised.
    int given = PyObject_IsTrue(message.ptr());
    if (given < 0) throw nb::python_error();
    // The table's message is built only when needed, so a given message spares the parameters
    // their conversion and any error it could raise.
    nb::object text = given ? nb::borrow(message) : nb::object(python_message(spec, params));
    nb::setattr(self, "message", text);
    // Looked up on the class and called with `self` passed by hand, so the base's initialiser runs
    // even where a subclass overrides it. This relies on the base error being the first entry of
    // `kServerErrors`.
    error_class(kServerErrorsModule, kServerErrors[0].name).attr("__init__")(self, text);
}

}  // namespace kiv::py
