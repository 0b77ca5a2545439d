// The release pool: Python references that native code lets go of are released once the outermost
// native operation has returned, so that no finaliser runs in the middle of one.
#pragma once
#include <Python.h>

#include <utility>

#include "common/common.h"

namespace kiv::py {

/// Lets go of `o`, a strong reference that native code held. Releasing it may run any Python code
/// (a finaliser, a weak reference's callback), which could change what a native operation is
/// walking: the release waits until no native operation runs (`NativeOp`), or, when none is open,
/// until the interpreter next runs its pending calls. So dropping a value is never a point where
/// Python code runs. Needs the interpreter lock. During the interpreter's finalisation the
/// reference is released at once, since no pending call runs any more.
KIV_PY_API void release_later(PyObject *o) noexcept;

/// Releases what the pool holds now, whatever operations are open: for a point of a long native
/// operation where it holds nothing that Python code could change (a serve loop between two
/// requests, where it checks for signals), so that a server does not keep what each request let go
/// of until it ends.
KIV_PY_API void release_pending() noexcept;

/// Makes the interpreter's exit release what the pool holds, and everything let go of afterwards at
/// once. Called once, at start-up; idempotent.
KIV_PY_API void release_at_exit();

/// Scope of a native operation entered from Python (a bound method, a deallocation, the garbage
/// collector's clear). What it and any operation nested in it let go of is released when the
/// outermost scope closes, one reference at a time, after the operation's own work is done: the
/// operation's result and any error it raises stay as they are. Nestable; needs the interpreter
/// lock. Used as `nb::call_guard<NativeOp>()` on bound functions.
class KIV_PY_API NativeOp {
public:
    NativeOp() noexcept;
    ~NativeOp();
    NativeOp(const NativeOp &) = delete;
    NativeOp &operator=(const NativeOp &) = delete;
};

/// The guard that every bound function of the package's modules takes.
inline constexpr nb::call_guard<NativeOp> native_op{};

/// A bound class whose every method runs as a native operation (`NativeOp`). Hidden like its base
/// (nanobind's namespace is), which a derived class may not outrank.
template <class T, class... Ts> class __attribute__((visibility("hidden"))) class_ : public nb::class_<T, Ts...> {
public:
    using nb::class_<T, Ts...>::class_;
    using nb::class_<T, Ts...>::def;  // constructors (`nb::init`) run before there is anything to walk
    template <class Func, class... Extra> class_ &def(const char *name, Func &&f, const Extra &...extra) {
        nb::class_<T, Ts...>::def(name, std::forward<Func>(f), extra..., native_op);
        return *this;
    }
};

}  // namespace kiv::py
