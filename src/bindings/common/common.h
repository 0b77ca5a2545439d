// Set-up shared by every extension module of the package.
#pragma once
#include <nanobind/nanobind.h>

#include <type_traits>
#include <typeinfo>

#include "errors/interrupt.h"

namespace kiv {
class Element;
}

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

// A place of the binding layer that goes on after a Python error calls the core's
// `before_going_on()` first in its catch block (the interpreter's error is a std::exception there
// too); an interrupt then leaves as the core's Interrupt, which no catch of the core or of the
// binding layer takes. In a serve loop it is also kept for the loop, which ends with it once the
// request is answered: kept rather than set pending again, because any code of the interpreter
// that runs before the loop asks (the request's own log lines) would take a pending error and
// lose it. The forms below are for the places where that does not fit.

/// Where a failed call's status is tested and its error dropped (where `PyErr_Clear` would go):
/// clears the Python error set, but throws it on as an Interrupt when it is one.
KIV_PY_API void drop_error();
/// In a catch block that must not throw (a noexcept hook, a destructor, the log sink): keeps the
/// interrupt being handled for the serve loop, or else has the interpreter raise it again at its
/// next check; returns whether it was one (the block then reports nothing of it).
KIV_PY_API bool defer_interrupt() noexcept;
/// Between two steps of a native wait or a serve loop, the interpreter held: runs its signal handlers
/// and throws, as the interpreter's error, an interrupt that is waiting (one a signal brought, or one
/// that `defer_interrupt` kept or left pending); returns when there is none.
KIV_PY_API void check_interrupts();
/// Sets the interpreter's error that `i` carries, for the caller to raise: where an Interrupt
/// returns to the interpreter.
KIV_PY_API void restore_interrupt(const Interrupt &i) noexcept;

/// While one lives, this thread runs a loop that asks for the interrupts that its steps meet (a serve
/// loop, a client's connect attempts): they are kept. Other threads' interrupts are theirs.
class KIV_PY_API KeepingInterrupts {
public:
    KeepingInterrupts();
    ~KeepingInterrupts();
    KeepingInterrupts(const KeepingInterrupts &) = delete;
    KeepingInterrupts &operator=(const KeepingInterrupts &) = delete;
};

/// The error of a module initialisation that failed with `e`, set for the import to raise: an
/// interrupt or an exit as it is, so that the program ends as interrupted or with its status; any
/// other error as nanobind sets it, an ImportError caused by it.
inline void set_module_init_error(nb::python_error &e) {
    e.restore();
    if (PyErr_ExceptionMatches(PyExc_Exception))
        nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
}

}  // namespace kiv::py

// Every module's initialisation is nanobind's own but for the error it leaves when a Python error
// ends it (`set_module_init_error`): nanobind would set every one as the cause of an ImportError, so
// a Ctrl-C during an import would end the program with status 1 rather than as interrupted. Every
// binding source includes this header before its NB_MODULE.
#undef NB_MODULE_IMPL2
#define NB_MODULE_IMPL2(name, variable)                                                                                \
    static void nanobind_##name##_exec_impl(nanobind::module_);                                                        \
    static int nanobind_##name##_exec(PyObject *m) {                                                                   \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                                       \
        if (!nanobind::detail::internals) return -1;                                                                   \
        try {                                                                                                          \
            nanobind_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));                                       \
            return 0;                                                                                                  \
        } catch (nanobind::python_error & e) {                                                                         \
            kiv::py::set_module_init_error(e);                                                                         \
        } catch (const kiv::Interrupt &e) {                                                                            \
            kiv::py::restore_interrupt(e);                                                                             \
        } catch (const std::exception &e) {                                                                            \
            PyErr_SetString(PyExc_ImportError, e.what());                                                              \
        }                                                                                                              \
        return -1;                                                                                                     \
    }                                                                                                                  \
    static PyObject *nanobind_##name##_def = nullptr;                                                                  \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                                               \
    extern "C" PyObject *PyInit_##name(void) {                                                                         \
        nanobind::detail::init_singletons();                                                                           \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                                                 \
        if (!nanobind_##name##_def)                                                                                    \
            nanobind_##name##_def =                                                                                    \
                NB_CALL(module_new)(#name, nullptr, (void *)nanobind_##name##_exec, NB_ABI_MINOR_TAG);                 \
        return nanobind_##name##_def;                                                                                  \
    }                                                                                                                  \
    void nanobind_##name##_exec_impl(nanobind::module_ variable)

namespace kiv::py {

/// The C++ type whose Python class an element gets when it goes to Python: the one chosen ahead of
/// the cast by `ChosenClass`, else the class of its existing wrapper, else its nearest class loaded so
/// far. `declared` is the static type of the cast.
KIV_PY_API const std::type_info *element_type(const Element *e, const std::type_info &declared) noexcept;

/// Chooses the class of `e` ahead of a cast, which then takes it as it is: its existing wrapper's,
/// else its declared class, whose module is imported on first need (its spec names it), so no module
/// has to import the classes of the elements it may hand out. Loading may run Python code, which must
/// have run before the cast takes the element's pointer; a class that cannot be loaded raises its
/// error here, and no object is made for the element.
class KIV_PY_API ChosenClass {
public:
    explicit ChosenClass(const Element *e);
    ~ChosenClass();
    ChosenClass(const ChosenClass &) = delete;
    ChosenClass &operator=(const ChosenClass &) = delete;

private:
    const Element *prev_e_;
    const std::type_info *prev_type_;
};

}  // namespace kiv::py

namespace nanobind::detail {

/// Every cast of an element to Python chooses its class through `element_type`.
template <class T> struct type_hook<T, std::enable_if_t<std::is_base_of_v<kiv::Element, T>, int>> {
    static const std::type_info *get(const T *e) noexcept { return kiv::py::element_type(e, typeid(T)); }
};

}  // namespace nanobind::detail
