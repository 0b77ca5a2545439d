// Set-up shared by every extension module, and the builder of classes with a Python base.
#include "common/common.h"

#include <nanobind/stl/string.h>

#include <csignal>
#include <memory>
#include <new>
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

namespace {

// Each thread's own: a loop keeps what its own thread meets, never another thread's interrupt (a
// server serving in a thread leaves a Ctrl-C to the main thread). Touched only with the interpreter
// lock held; nothing is kept once the thread's last KeepingInterrupts is gone.
thread_local int g_serving = 0;
thread_local nb::python_error *g_kept = nullptr;  // the first interrupt that the thread's loop met

/// Whether `e` is one of the interpreter's interrupts: what `except Exception` would not take.
bool is_interrupt(const nb::python_error &e) { return !e.matches(PyExc_Exception); }

void keep_for_loop(const nb::python_error &e) {
    if (!g_kept) g_kept = new (std::nothrow) nb::python_error(e);
}

/// The UTF-8 of a text form just made (empty when it failed; the failure is dropped).
std::string utf8_of(PyObject *made) {
    nb::object s = nb::steal(made);
    std::string out;
    Py_ssize_t n = 0;
    if (const char *p = s.is_valid() ? PyUnicode_AsUTF8AndSize(s.ptr(), &n) : nullptr) out.assign(p, size_t(n));
    PyErr_Clear();  // a text form that failed leaves the text empty: the interrupt goes on all the same
    return out;
}

/// Throws `e` on as the core's Interrupt when it is an interrupt (kept for a running serve loop
/// too); returns otherwise.
void throw_if_interrupt(const nb::python_error &e) {
    nb::gil_scoped_acquire gil;  // the core may ask from a thread that released the interpreter
    if (!is_interrupt(e)) return;
    if (g_serving > 0) keep_for_loop(e);
    std::string text = utf8_of(PyObject_Str(e.value().ptr()));
    std::string class_text = utf8_of(PyObject_Repr(e.type().ptr()));
    throw Interrupt(std::make_shared<const nb::python_error>(e), std::move(text), std::move(class_text));
}

/// A pending call of the interpreter that raises the error it is given, at the interpreter's next
/// check, as a signal handler would.
int raise_again(void *error) {
    std::unique_ptr<nb::python_error> e(static_cast<nb::python_error *>(error));
    e->restore();
    return -1;
}

bool defer(const nb::python_error &e) noexcept {
    nb::gil_scoped_acquire gil;
    if (!is_interrupt(e)) return false;
    if (g_serving > 0) {
        keep_for_loop(e);
        return true;
    }
    auto *again = new (std::nothrow) nb::python_error(e);
    if (!again || Py_AddPendingCall(raise_again, again) < 0) {
        // The queue of pending calls is full: an interrupt, if not this one, rather than none.
        delete again;
        PyErr_SetInterruptEx(SIGINT);
    }
    return true;
}

}  // namespace

void init_common_with(nanobind::detail::nb_internals *internals) {
    nanobind::detail::internals = internals;
    static bool done = false;
    if (done) return;
    done = true;
    register_error_translator();
    // An interrupt of the interpreter that a catch-all of the core meets leaves it as the core's own.
    set_interrupt_test([](const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const nb::python_error &e) {
            throw_if_interrupt(e);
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

void drop_error() {
    if (!PyErr_Occurred()) return;
    nb::python_error e;  // takes the error; it is released when `e` goes
    throw_if_interrupt(e);
}

bool defer_interrupt() noexcept {
    if (!std::current_exception()) return false;
    try {
        throw;
    } catch (const nb::python_error &e) {
        return defer(e);
    } catch (const Interrupt &i) {
        if (const auto *cause = static_cast<const nb::python_error *>(i.cause().get())) return defer(*cause);
        nb::gil_scoped_acquire gil;
        if (g_serving == 0) PyErr_SetInterruptEx(SIGINT);
        return true;
    } catch (...) {
        return false;
    }
}

void check_interrupts() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    if (g_kept) {
        std::unique_ptr<nb::python_error> kept(std::exchange(g_kept, nullptr));
        throw nb::python_error(*kept);
    }
    // What a log line deferred outside a serve loop: the interpreter runs it at its next check of
    // its own, which a native wait does not reach.
    if (Py_MakePendingCalls() != 0) throw nb::python_error();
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

KeepingInterrupts::KeepingInterrupts() {
    if (g_serving++ == 0) delete std::exchange(g_kept, nullptr);
}

KeepingInterrupts::~KeepingInterrupts() {
    if (--g_serving == 0) delete std::exchange(g_kept, nullptr);
}

}  // namespace kiv::py
