// tavrin.kivreport.toplevel.decorators: `log_it`, the call trace of remote methods.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <unordered_map>

#include "common/common.h"
#include "common/logsink.h"
#include "common/release.h"
#include "common/texts.h"
#include "log/trace.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;

namespace {

/// Python objects as the trace walk sees them: texts, and containers of any kind: any mapping
/// (`os.environ`, `UserDict`, `ChainMap`, `mappingproxy`) is walked through its items, any list or
/// tuple and any mutable sequence (a deque) through its items; every other object is written in its
/// own forms. The objects met are kept alive until the walk ends, whatever the code their forms
/// run does to the containers that hold them.
class PySource final : public log::TraceSource {
public:
    Kind kind(const void *node) override {
        PyObject *p = obj(node);
        if (PyUnicode_Check(p)) return Kind::Text;
        if (PyDict_Check(p)) return Kind::Dict;
        if (PyList_Check(p)) return Kind::List;
        if (PyTuple_Check(p)) return Kind::Tuple;
        if (PyBytes_Check(p) || PyByteArray_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || p == Py_None)
            return Kind::Other;
        return read(p).kind;
    }
    void entries(const void *node, std::vector<Entry> &out) override {
        PyObject *p = obj(node);
        if (PyDict_Check(p)) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(p, &pos, &k, &v)) out.push_back({keep(k), {}, keep(v)});
        } else if (PyList_Check(p) || PyTuple_Check(p)) {
            for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(p); i < n; ++i)
                out.push_back({nullptr, {}, keep(PySequence_Fast_GET_ITEM(p, i))});
        } else if (auto found = read_.find(p); found != read_.end()) {
            out.insert(out.end(), found->second.entries.begin(), found->second.entries.end());
        }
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
    bool bytes(const void *node, std::string_view &out) override {
        PyObject *p = obj(node);
        if (PyBytes_Check(p)) out = std::string_view(PyBytes_AS_STRING(p), size_t(PyBytes_GET_SIZE(p)));
        else if (PyByteArray_Check(p))
            out = std::string_view(PyByteArray_AS_STRING(p), size_t(PyByteArray_GET_SIZE(p)));
        else return false;
        return true;
    }
    bool foreign(const void *node) override {
        PyObject *p = obj(node);
        return !PyDict_CheckExact(p) && !PyList_CheckExact(p) && !PyTuple_CheckExact(p);
    }
    void append_repr(std::string &out, const void *node) override { out += py::repr_text(obj(node)); }
    void append_str(std::string &out, const void *node) override { out += py::text(nb::str(obj(node))); }

private:
    /// A mapping or mutable sequence other than the interpreter's own, read once through its own
    /// protocol: `Other` (written by its own forms) when it is neither, or when reading it fails.
    struct Read {
        Kind kind = Kind::Other;
        std::vector<Entry> entries;
    };

    static PyObject *obj(const void *node) { return const_cast<PyObject *>(static_cast<const PyObject *>(node)); }
    const void *keep(PyObject *o) {
        kept_.push_back(nb::borrow(o));
        return o;
    }
    /// Whether `p` is an instance of the abstract class `name` of `collections.abc`; a test that
    /// fails counts as no.
    bool is_instance(PyObject *p, const char *name) {
        if (!abc_.is_valid()) abc_ = nb::module_::import_("collections.abc");
        nb::object cls = abc_.attr(name);
        int r = PyObject_IsInstance(p, cls.ptr());
        if (r < 0) py::drop_error();
        return r == 1;
    }
    const Read &read(PyObject *p) {
        if (auto found = read_.find(p); found != read_.end()) return found->second;
        Read r;
        try {
            if (is_instance(p, "Mapping")) {
                // Its items, as its representation shows them.
                nb::object items = nb::steal(PySequence_List(nb::handle(p).attr("items")().ptr()));
                if (!items.is_valid()) throw nb::python_error();
                keep(items.ptr());
                r.kind = Kind::Dict;
                for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n && r.kind == Kind::Dict; ++i) {
                    PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
                    if (!PyTuple_Check(kv) || PyTuple_GET_SIZE(kv) != 2) r = Read{};  // no items of a mapping
                    else r.entries.push_back({keep(PyTuple_GET_ITEM(kv, 0)), {}, keep(PyTuple_GET_ITEM(kv, 1))});
                }
            } else if (is_instance(p, "MutableSequence")) {
                nb::object items = nb::steal(PySequence_Fast(p, "a sequence"));
                if (!items.is_valid()) throw nb::python_error();
                keep(items.ptr());
                for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(items.ptr()); i < n; ++i)
                    r.entries.push_back({nullptr, {}, keep(PySequence_Fast_GET_ITEM(items.ptr(), i))});
                r.kind = Kind::List;
            }
        } catch (nb::python_error &) {
            before_going_on();
            r = Read{};
        }
        keep(p);
        return read_.emplace(p, std::move(r)).first->second;
    }
    std::vector<nb::object> kept_;
    std::unordered_map<const PyObject *, Read> read_;  // node-stable: a map never moves its values
    nb::object abc_;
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
                if (!py::defer_interrupt()) e.discard_as_unraisable("log_it exit banner");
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
                before_going_on();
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
            before_going_on();
            try {
                text = py::repr_text(result);
            } catch (nb::python_error &) {
                before_going_on();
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
