// tavrin.kivreport.toplevel.decorators: `log_it`, the call trace of remote methods.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "common/common.h"
#include "common/logsink.h"
#include "common/release.h"
#include "common/texts.h"
#include "log/trace.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;

namespace {

/// Python objects as the trace walk sees them: exact lists and tuples, and dictionaries, are
/// walked; every other object is written in its own forms. The objects met are kept alive until
/// the walk ends, whatever the code their forms run does to the containers that hold them.
class PySource final : public log::TraceSource {
public:
    Kind kind(const void *node) override {
        PyObject *p = obj(node);
        if (PyUnicode_Check(p)) return Kind::Text;
        if (PyDict_Check(p)) return Kind::Dict;
        if (PyList_CheckExact(p)) return Kind::List;
        if (PyTuple_CheckExact(p)) return Kind::Tuple;
        return Kind::Other;
    }
    void entries(const void *node, std::vector<Entry> &out) override {
        PyObject *p = obj(node);
        if (PyDict_Check(p)) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(p, &pos, &k, &v)) out.push_back({keep(k), {}, keep(v)});
            return;
        }
        nb::object items = nb::steal(PySequence_Fast(p, "a sequence"));
        if (!items.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(items.ptr()); i < n; ++i)
            out.push_back({nullptr, {}, keep(PySequence_Fast_GET_ITEM(items.ptr(), i))});
    }
    bool text(const void *node, std::string_view &out) override {
        Py_ssize_t n = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(obj(node), &n);
        if (!utf8) {  // a lone surrogate: written by its representation
            py::drop_error();
            return false;
        }
        out = std::string_view(utf8, size_t(n));
        return true;
    }
    void append_repr(std::string &out, const void *node) override { out += py::repr_text(obj(node)); }
    void append_str(std::string &out, const void *node) override { out += py::text(nb::str(obj(node))); }

private:
    static PyObject *obj(const void *node) { return const_cast<PyObject *>(static_cast<const PyObject *>(node)); }
    const void *keep(PyObject *o) {
        kept_.push_back(nb::borrow(o));
        return o;
    }
    std::vector<nb::object> kept_;
};

std::string redacted_repr(nb::handle o) {
    PySource src;
    std::string out;
    log::append_redacted_repr(out, src, o.ptr());
    return out;
}

std::string text_form(nb::handle o) {
    PySource src;
    std::string out;
    log::append_redacted_str(out, src, o.ptr());
    return out;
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
    // What the call hides in every line it leaves (its error may quote an argument in any form),
    // decided before anything of it runs, never on its error's way out: a hidden value whose text
    // form fails is left out, and nothing of it stands in for the call's own outcome.
    std::vector<std::string> hidden;
    {
        PySource src;
        log::secret_values(src, args.ptr(), hidden);
        log::secret_values(src, kwargs.ptr(), hidden);
    }
    log::HidingScope hiding{log::HiddenForms(hidden)};
    trace_line(log::kInLog, t.name, log::banner(log::kInLog, t.name));
    std::string line = "Arguments are: " + redacted_repr(args) + ", " + redacted_repr(kwargs);
    if (py::python_logger_enabled(log::kTraceLogger, log::Level::Debug))
        py::emit_record(log::kTraceLogger, log::Level::Debug, nb::handle(), nb::handle(), line);

    struct ExitBanner {
        const std::string &name;
        ~ExitBanner() {
            try {
                trace_line(log::kOutLog, name, log::banner(log::kOutLog, name));
            } catch (nb::python_error &e) {
                py::pass_interrupt(e, py::Resume::Pending);
                if (!e.matches(PyExc_KeyboardInterrupt)) e.discard_as_unraisable("log_it exit banner");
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
            } catch (nb::python_error &inner) {
                py::pass_interrupt(inner);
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
        } catch (nb::python_error &e) {
            py::pass_interrupt(e);
            try {
                text = py::repr_text(result);
            } catch (nb::python_error &inner) {
                py::pass_interrupt(inner);
                text = "<unprintable " + py::text(nb::handle((PyObject *)Py_TYPE(result.ptr())).attr("__name__")) +
                       " object>";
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

    py::class_<Traced>(m, "_Traced", nb::dynamic_attr(), "A function whose calls are traced at debug level.")
        .def("__call__", &call_traced)
        .def(
            "__get__",
            [](nb::handle self, nb::handle obj, nb::handle) -> nb::object {
                if (obj.is_none()) return nb::borrow(self);
                return nb::module_::import_("types").attr("MethodType")(self, obj);
            },
            "instance"_a.none(), "owner"_a.none() = nb::none());

    kiv::py::def(
        m, "log_it",
        [](nb::handle func) {
            nb::object name = nb::getattr(func, "__name__", nb::none());
            nb::object wrapper = nb::cast(Traced{name.is_none() ? py::repr_text(func) : py::text(name)});
            nb::module_::import_("functools").attr("update_wrapper")(wrapper, func);
            return wrapper;
        },
        "func"_a, "Wraps `func` so that each call is traced: entry, arguments, result or error, exit.");
}
