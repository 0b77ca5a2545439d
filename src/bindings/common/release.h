// The release pool: Python references that native code lets go of are released once the outermost
// native operation of the thread has returned, so that no finaliser runs in the middle of one.
#pragma once
#include <Python.h>

#include <utility>

#include "common/common.h"

namespace kiv::py {

/// Lets go of `o`, a strong reference that native code held. Releasing it may run any Python code
/// (a finaliser, a weak reference's callback), which could change what a native operation is
/// walking: the release waits until this thread's outermost native operation returns (`NativeOp`),
/// or, when none is open, until the interpreter next runs its pending calls or any thread next
/// closes its outermost operation. So dropping a value is never a point where Python code runs.
/// Once the interpreter exits (its exit functions began) and no operation of this thread is open,
/// the reference is released at once, through the same loop: a long chain cannot overflow the stack.
/// Needs the interpreter lock.
KIV_PY_API void release_later(PyObject *o) noexcept;

/// Releases what this thread let go of, when the caller is the thread's outermost native operation
/// (or every operation around it holds nothing, see `HoldingNothing`) and holds nothing that Python
/// code could change at this point (a serve loop between two requests); inside any other operation
/// it does nothing, since that one may hold anything. So a server does not keep what each request
/// let go of until it ends.
KIV_PY_API void release_between_steps() noexcept;

/// Scope in which the innermost open operation of this thread holds nothing that Python code could
/// change (a program's `main` that hands over to a serve loop): `release_between_steps` treats an
/// operation called from it as the outermost. Has effect only when every operation around this one
/// does the same; nestable.
class KIV_PY_API HoldingNothing {
public:
    HoldingNothing() noexcept;
    ~HoldingNothing();
    HoldingNothing(const HoldingNothing &) = delete;
    HoldingNothing &operator=(const HoldingNothing &) = delete;

private:
    int prev_;
};

/// Makes the interpreter's exit release what the pools hold, and what is let go of afterwards outside
/// any operation at once. Called once, at start-up; idempotent.
KIV_PY_API void release_at_exit();

/// Whether the interpreter has been finalised: a reference that goes after that can only be leaked.
/// (During the finalisation the interpreter reports itself as no longer initialised, yet it still
/// collects and frees objects, so that is no test for it.)
KIV_PY_API bool python_gone() noexcept;

/// In a child forked by native code that never returns into the operations open at the fork (it
/// ends with `_exit`): this thread starts with no open operation, so the child's own operations
/// release what they let go of. (What other threads held at the fork is taken over by every forked
/// child, however it was forked.)
KIV_PY_API void leave_operations_of_parent() noexcept;

/// Scope of a native operation entered from Python (a bound function, method or property, a slot, a
/// deallocation, the garbage collector's clear). What it and any operation nested in it let go of is
/// released when the thread's outermost scope closes, one reference at a time, after the
/// operation's own work is done: the operation's result and any error it raises stay as they are.
/// Nestable, one depth per thread; needs the interpreter lock.
class KIV_PY_API NativeOp {
public:
    NativeOp() noexcept;
    ~NativeOp();
    NativeOp(const NativeOp &) = delete;
    NativeOp &operator=(const NativeOp &) = delete;
};

/// A call of a bound function: a native operation (`NativeOp`) that is refused with RecursionError
/// when the native stack is down to the recursion guard's reserve. Python code that an operation
/// runs may call into the package again, and that call again, through frames of the interpreter
/// that count no native stack: each call checks, so that such a recursion ends in RecursionError in
/// any thread, as deep as the stack allows, without each operation having to foresee it.
class KIV_PY_API NativeCall : public NativeOp {
public:
    NativeCall();
};

/// The guard that every bound function of the package's modules takes.
inline constexpr nb::call_guard<NativeCall> native_op{};

/// Makes the deallocation of the instances of bound class `cls` a native operation (what the
/// destructor lets go of is released once the deallocation is over). Idempotent.
KIV_PY_API void guard_deallocation(nb::handle cls);
/// The binding library's own deallocation of an instance, which `guard_deallocation` wraps.
KIV_PY_API destructor plain_deallocation() noexcept;
/// Whether `cls` deallocates its instances through `guard_deallocation`'s wrapper.
KIV_PY_API bool has_guarded_deallocation(nb::handle cls) noexcept;

/// The garbage collector's clear slot `Clear` of a class, run as a native operation: the only form in
/// which a class gives the interpreter a slot that may let go of values (`{Py_tp_clear,
/// (void *)guarded_clear<Clear>}`).
template <int (*Clear)(PyObject *)> int guarded_clear(PyObject *self) {
    NativeOp op;
    return Clear(self);
}

/// A module-level function that runs as a native operation (`NativeOp`): the only way a module of
/// the package binds one.
template <class Func, class... Extra> void def(nb::module_ &m, const char *name, Func &&f, const Extra &...extra) {
    m.def(name, std::forward<Func>(f), extra..., native_op);
}

/// A free-standing function object (a method given to a class made at run time, a callback handed to
/// Python) that runs as a native operation.
template <class Func, class... Extra> nb::object function(Func &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<Func>(f), extra..., native_op);
}

/// A bound class whose every method, property and deallocation runs as a native operation
/// (`NativeOp`). Hidden, as its base is: each module instantiates its own.
template <class T, class... Ts> class [[gnu::visibility("hidden")]] class_ : public nb::class_<T, Ts...> {
    using Base = nb::class_<T, Ts...>;

public:
    template <class... Args> class_(Args && ...args) : Base(std::forward<Args>(args)...) { guard_deallocation(*this); }
    template <class... Args, class... Extra> class_ &def(nb::init<Args...> && init, const Extra &...extra) {
        Base::def(std::move(init), extra..., native_op);
        return *this;
    }
    template <class Func, class... Extra> class_ &def(const char *name, Func &&f, const Extra &...extra) {
        Base::def(name, std::forward<Func>(f), extra..., native_op);
        return *this;
    }
    template <class Func, class... Extra> class_ &def_static(const char *name, Func &&f, const Extra &...extra) {
        Base::def_static(name, std::forward<Func>(f), extra..., native_op);
        return *this;
    }
    template <class Getter, class... Extra> class_ &def_prop_ro(const char *name, Getter &&g, const Extra &...extra) {
        Base::def_prop_ro(name, std::forward<Getter>(g), extra..., native_op);
        return *this;
    }
    template <class Getter, class Setter, class... Extra>
    class_ &def_prop_rw(const char *name, Getter &&g, Setter &&s, const Extra &...extra) {
        Base::def_prop_rw(name, std::forward<Getter>(g), std::forward<Setter>(s), extra..., native_op);
        return *this;
    }
    template <class C, class D, class... Extra> class_ &def_ro(const char *name, D C::*p, const Extra &...extra) {
        Base::def_ro(name, p, extra..., native_op);
        return *this;
    }
    template <class C, class D, class... Extra> class_ &def_rw(const char *name, D C::*p, const Extra &...extra) {
        Base::def_rw(name, p, extra..., native_op);
        return *this;
    }
};

}  // namespace kiv::py
