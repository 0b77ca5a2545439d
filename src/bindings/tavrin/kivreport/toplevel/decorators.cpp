// tavrin.kivreport.toplevel.decorators: `log_it`, the call trace of remote methods.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "common/common.h"
#include "common/logsink.h"
#include "common/texts.h"
#include "log/trace.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;

namespace {

/// The representation form with the values of secret keys hidden, for the trace only.
void put_redacted(std::string &out, nb::handle o, int depth) {
    PyObject *p = o.ptr();
    if (depth > 64) {  // deeper nesting is shown as the interpreter shows it
        out += py::repr_text(o);
        return;
    }
    if (PyDict_CheckExact(p)) {
        out += '{';
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        bool first = true;
        while (PyDict_Next(p, &pos, &k, &v)) {
            if (!first) out += ", ";
            first = false;
            out += py::repr_text(k);
            out += ": ";
            if (PyUnicode_Check(k) && log::is_secret_key(py::text(k))) out += "***";
            else put_redacted(out, v, depth + 1);
        }
        out += '}';
    } else if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
        bool tuple = PyTuple_CheckExact(p);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        out += tuple ? '(' : '[';
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            put_redacted(out, PySequence_Fast_GET_ITEM(p, i), depth + 1);
        }
        if (tuple && n == 1) out += ',';
        out += tuple ? ')' : ']';
    } else {
        out += py::repr_text(o);
    }
}

std::string text_form(nb::handle o) {
    PyObject *p = o.ptr();
    if (PyDict_CheckExact(p) || PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
        std::string s;
        put_redacted(s, o, 0);
        return s;
    }
    return py::text(nb::str(o));
}

/// The wrapped function lives in the wrapper's `__wrapped__` attribute, where the collector sees
/// it: a function's globals usually lead back to the wrapper, and such a cycle must be collectable.
struct Traced {
    std::string name;
};

void trace_line(const char *fmt, const std::string &arg, const std::string &formatted) {
    if (!py::python_logger_enabled(log::kTraceLogger, log::Level::Debug)) return;
    py::emit_record(log::kTraceLogger, log::Level::Debug, nb::str(fmt), nb::str(arg.data(), arg.size()), formatted);
}

nb::object call_traced(nb::handle self, nb::args args, nb::kwargs kwargs) {
    Traced &t = nb::cast<Traced &>(self);
    nb::object func = self.attr("__wrapped__");
    trace_line(log::kInLog, t.name, log::banner(log::kInLog, t.name));
    std::string line = "Arguments are: ";
    put_redacted(line, args, 0);
    line += ", ";
    put_redacted(line, kwargs, 0);
    if (py::python_logger_enabled(log::kTraceLogger, log::Level::Debug))
        py::emit_record(log::kTraceLogger, log::Level::Debug, nb::handle(), nb::handle(), line);

    struct ExitBanner {
        const std::string &name;
        ~ExitBanner() {
            try {
                trace_line(log::kOutLog, name, log::banner(log::kOutLog, name));
            } catch (nb::python_error &e) {
                e.discard_as_unraisable("log_it exit banner");
            }
        }
    } exit_banner{t.name};

    nb::object result;
    try {
        result = func(*args, **nb::dict(kwargs));
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_Exception)) {
            std::string text;
            try {
                text = py::text(nb::str(e.value()));
            } catch (nb::python_error &) {
                text = "<unprintable exception>";
            }
            trace_line("Exception %s", text, "Exception " + text);
        }
        throw;
    }
    // The result's text is made only for a line that is written, and a result without a text form
    // is still returned: the trace never changes what the call gives.
    if (py::python_logger_enabled(log::kTraceLogger, log::Level::Debug)) {
        std::string text;
        try {
            text = text_form(result);
        } catch (nb::python_error &) {
            try {
                text = py::repr_text(result);
            } catch (nb::python_error &) {
                text = "<unprintable " + py::text(nb::handle((PyObject *)Py_TYPE(result.ptr())).attr("__name__")) + " object>";
            }
        }
        trace_line("Returning %s", text, "Returning " + text);
    }
    return result;
}

}  // namespace

NB_MODULE(decorators, m) {
    py::init_common();
    m.attr("in_log") = log::kInLog;
    m.attr("out_log") = log::kOutLog;

    nb::class_<Traced>(m, "_Traced", nb::dynamic_attr(), "A function whose calls are traced at debug level.")
        .def("__call__", &call_traced)
        .def("__get__", [](nb::handle self, nb::handle obj, nb::handle) -> nb::object {
            if (obj.is_none()) return nb::borrow(self);
            return nb::module_::import_("types").attr("MethodType")(self, obj);
        }, "instance"_a.none(), "owner"_a.none() = nb::none());

    m.def("log_it", [](nb::handle func) {
        nb::object name = nb::getattr(func, "__name__", nb::none());
        nb::object wrapper = nb::cast(Traced{name.is_none() ? py::repr_text(func) : py::text(name)});
        nb::module_::import_("functools").attr("update_wrapper")(wrapper, func);
        return wrapper;
    }, "func"_a, "Wraps `func` so that each call is traced: entry, arguments, result or error, exit.");
}
