// Set-up shared by every extension module, and the builder of classes with a Python base.
#include "common/common.h"

#include <nanobind/stl/string.h>

#include <csignal>
#include <memory>
#include <string>
#include <utility>

#include "common/logsink.h"
#include "common/pyerrors.h"
#include "common/release.h"
#include "common/waits.h"
#include "value/recursion.h"

namespace kiv::py {

nb::object make_class(nb::module_ &module, const char *name, nb::tuple bases, nb::dict ns) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    nb::object type = nb::module_::import_("builtins").attr("type");
    nb::object cls = type(name, bases, ns);
    module.attr(name) = cls;
    return cls;
}

void init_common_with(nanobind::detail::nb_internals *internals) {
    nanobind::detail::internals = internals;
    static bool done = false;
    if (done) return;
    done = true;
    register_error_translator();
    // The interpreter's interrupt that a catch-all of the core meets leaves it as the core's own.
    set_interrupt_test([](const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const nb::python_error &e) {
            raise_interrupt(e);
        } catch (...) {}
    });
    install_log_sink();
    install_wait_hooks();
    release_at_exit();
    // Native text forms and walks count against the interpreter's own recursion limit, when the
    // thread holds the interpreter (a serving thread that does not cannot reach Python code).
    set_recursion_hooks({[](const char *where) {
                             if (!PyGILState_Check()) return false;
                             if (Py_EnterRecursiveCall(where)) {
                                 // Thrown as the core's own, so that no total text form swallows it.
                                 PyErr_Clear();
                                 throw RecursionLimit(std::string("maximum recursion depth exceeded") + where);
                             }
                             return true;
                         },
                         [] { Py_LeaveRecursiveCall(); }});
}

namespace {
// Each thread's own: a loop keeps what its own thread meets, never another thread's interrupt (a
// server serving in a thread leaves a Ctrl-C to the main thread). Touched only with the interpreter
// lock held; nothing is kept once the thread's last KeepingInterrupts is gone.
thread_local int g_serving = 0;
thread_local PyObject *g_kept = nullptr;  // the first interrupt kept, a strong reference

void keep(const nb::python_error &e) {
    if (!g_kept) g_kept = e.value().inc_ref().ptr();
}
}  // namespace

void pass_interrupt(const nb::python_error &e, Resume how) {
    if (!e.matches(PyExc_KeyboardInterrupt)) return;
    if (g_serving > 0) {
        keep(e);
        return;
    }
    if (how == Resume::Raise) throw e;
    // As if the signal came again: the interpreter's handler raises it at its next check.
    PyErr_SetInterruptEx(SIGINT);
}

void drop_error(Resume how) {
    if (!PyErr_Occurred()) return;
    nb::python_error e;  // takes the error; it is released when `e` goes
    pass_interrupt(e, how);
}

void raise_interrupt(const nb::python_error &e) {
    nb::gil_scoped_acquire gil;  // the core may ask from a thread that released the interpreter
    if (!e.matches(PyExc_KeyboardInterrupt)) return;
    if (g_serving > 0) keep(e);
    std::string text;
    if (nb::object s = nb::steal(PyObject_Str(e.value().ptr())); s.is_valid()) {
        Py_ssize_t n = 0;
        if (const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) text.assign(p, size_t(n));
    }
    PyErr_Clear();  // a text form that failed leaves the text empty: the interrupt goes on all the same
    throw Interrupt(std::make_shared<const nb::python_error>(e), std::move(text));
}

void restore_interrupt(const Interrupt &i) noexcept {
    nb::gil_scoped_acquire gil;
    if (const auto *cause = static_cast<const nb::python_error *>(i.cause().get())) {
        nb::python_error again(*cause);
        again.restore();
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

bool take_kept_interrupt() {
    bool kept = g_kept != nullptr;
    Py_CLEAR(g_kept);
    return kept;
}

void raise_kept_interrupt() {
    if (!g_kept) return;
    PyErr_SetRaisedException(std::exchange(g_kept, nullptr));
    throw nb::python_error();
}

KeepingInterrupts::KeepingInterrupts() {
    if (g_serving++ == 0) Py_CLEAR(g_kept);
}

KeepingInterrupts::~KeepingInterrupts() {
    if (--g_serving == 0) Py_CLEAR(g_kept);
}

}  // namespace kiv::py
