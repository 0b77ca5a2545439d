// The release pool: Python references that native code lets go of are released once the outermost
// native operation of the thread has returned, so that no finaliser runs in the middle of one.
//
// This is also the binding sources' one way to nanobind: the build includes it first in each of them,
// and once it has defined the guarded forms (a module function, a class, a free-standing function,
// each running as a native operation) it makes the unguarded ones fail to compile: nanobind's own
// spellings of them, the interpreter's method tables and slots, and the conversion of a tree object's
// pointer anywhere but in the owning conversions (see the end of this file).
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
/// (Spelled `def` in the binding sources, which see every `def` as `guarded_def`.)
template <class Func, class... Extra>
void guarded_def(nb::module_ &m, const char *name, Func &&f, const Extra &...extra) {
    m.def(name, std::forward<Func>(f), extra..., native_op);
}

/// A free-standing function object (a method given to a class made at run time, a callback handed to
/// Python) that runs as a native operation.
template <class Func, class... Extra> nb::object function(Func &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<Func>(f), extra..., native_op);
}

/// A bound class whose every method, property and deallocation runs as a native operation
/// (`NativeOp`). Hidden, as its base is: each module instantiates its own. (Spelled `class_` and
/// `def...` in the binding sources, which see those names as the guarded ones.)
template <class T, class... Ts> class [[gnu::visibility("hidden")]] guarded_class_ : public nb::class_<T, Ts...> {
    using Base = nb::class_<T, Ts...>;

public:
    template <class... Args> guarded_class_(Args && ...args) : Base(std::forward<Args>(args)...) {
        guard_deallocation(*this);
    }
    template <class... Args, class... Extra>
    guarded_class_ &guarded_def(nb::init<Args...> && init, const Extra &...extra) {
        Base::def(std::move(init), extra..., native_op);
        return *this;
    }
    template <class Func, class... Extra>
    guarded_class_ &guarded_def(const char *name, Func &&f, const Extra &...extra) {
        Base::def(name, std::forward<Func>(f), extra..., native_op);
        return *this;
    }
    template <class Func, class... Extra>
    guarded_class_ &guarded_def_static(const char *name, Func &&f, const Extra &...extra) {
        Base::def_static(name, std::forward<Func>(f), extra..., native_op);
        return *this;
    }
    template <class Getter, class... Extra>
    guarded_class_ &guarded_def_prop_ro(const char *name, Getter &&g, const Extra &...extra) {
        Base::def_prop_ro(name, std::forward<Getter>(g), extra..., native_op);
        return *this;
    }
    template <class Getter, class Setter, class... Extra>
    guarded_class_ &guarded_def_prop_rw(const char *name, Getter &&g, Setter &&s, const Extra &...extra) {
        Base::def_prop_rw(name, std::forward<Getter>(g), std::forward<Setter>(s), extra..., native_op);
        return *this;
    }
    template <class C, class D, class... Extra>
    guarded_class_ &guarded_def_ro(const char *name, D C::*p, const Extra &...extra) {
        Base::def_ro(name, p, extra..., native_op);
        return *this;
    }
    template <class C, class D, class... Extra>
    guarded_class_ &guarded_def_rw(const char *name, D C::*p, const Extra &...extra) {
        Base::def_rw(name, p, extra..., native_op);
        return *this;
    }
};

}  // namespace kiv::py

// --- Where the binding sources' nanobind ends ---------------------------------------------------

namespace kiv {
class List;
class Dict;
}  // namespace kiv

namespace kiv::py {

/// Whether `T` is an object of the tree (an element, a list or a dictionary): making its Python
/// object may run Python code (its class loaded on first use, an import hook, the collector), so only
/// the owning conversions, which hold it meanwhile, make one (`element_object`, `field_from_value`).
template <class T> inline constexpr bool is_tree_object_v =
    std::is_base_of_v<Element, T> || std::is_base_of_v<List, T> || std::is_base_of_v<Dict, T>;

template <class> inline constexpr bool never_v = false;

/// The Python object made for the tree object `o`, of the class chosen for it: the one cast of a tree
/// object's pointer, for the owning conversions alone (a bound function that answers one would hand
/// nanobind a pointer that Python code may free while the object is being made).
template <class T> nb::object cast_tree_object(T *o, nb::rv_policy policy) {
    nb::handle h = nb::detail::type_caster_base<T>::from_cpp(o, policy, nullptr);
    if (!h.is_valid()) nb::detail::raise_python_or_cast_error();
    return nb::steal(h);
}

}  // namespace kiv::py

namespace nanobind::detail {

/// A tree object goes to Python through `cast_tree_object` alone: a bound function cannot answer one
/// (by pointer, reference or value), nor can `nb::cast` take one. Arguments from Python convert as usual.
template <class T> struct type_caster<T, enable_if_t<kiv::py::is_tree_object_v<T>>> : type_caster_base<T> {
    template <class U> static handle from_cpp(U &&, rv_policy, cleanup_list *) noexcept {
        static_assert(kiv::py::never_v<U>, "a tree object (element, list, dict) reaches Python only through "
                                           "element_object or field_from_value, which hold it meanwhile");
        return {};
    }
};

}  // namespace nanobind::detail

// From here on, nanobind and the interpreter are reached through the guarded forms above alone. The
// names that these have in nanobind are the guarded ones in a binding source (a raw module, class or
// enumeration has no member of that name, so a call on it does not compile), and every other way to
// hand the interpreter a function is poisoned: nanobind's free-standing functions and function
// makers, the static properties (no guarded form), the interpreter's method, member and property
// tables, and every type slot but those of the collector (whose clear the source check holds to
// `guarded_clear`) and the type's data. Headers of nanobind that make functions of their own
// (iterators, bound containers, std::function) do not compile after this either. The release pool's
// own source, which registers the exit hook that drains the pools, is the one exception.
#ifndef KIV_PY_RELEASE_POOL_SOURCE
#define class_ guarded_class_
#define def guarded_def
#define def_static guarded_def_static
#define def_prop_ro guarded_def_prop_ro
#define def_prop_rw guarded_def_prop_rw
#define def_ro guarded_def_ro
#define def_rw guarded_def_rw
#pragma GCC poison def_prop_ro_static def_prop_rw_static def_ro_static def_rw_static def_cast def_visitor
#pragma GCC poison cpp_function cpp_function_def func_create nb_func_new type_caster_base nb_type_put nb_type_put_unique
#undef PyCFunction_New
#undef PyCFunction_NewEx
#pragma GCC poison PyMethodDef PyMemberDef PyGetSetDef PyCFunction_New PyCFunction_NewEx PyCMethod_New PyDescr_NewMethod
// The slots are macros: each is undefined first, as poisoning a defined macro warns.
#undef Py_am_aiter
#undef Py_am_anext
#undef Py_am_await
#undef Py_am_send
#undef Py_bf_getbuffer
#undef Py_bf_releasebuffer
#undef Py_mp_ass_subscript
#undef Py_mp_length
#undef Py_mp_subscript
#undef Py_nb_absolute
#undef Py_nb_add
#undef Py_nb_and
#undef Py_nb_bool
#undef Py_nb_divmod
#undef Py_nb_float
#undef Py_nb_floor_divide
#undef Py_nb_index
#undef Py_nb_inplace_add
#undef Py_nb_inplace_and
#undef Py_nb_inplace_floor_divide
#undef Py_nb_inplace_lshift
#undef Py_nb_inplace_matrix_multiply
#undef Py_nb_inplace_multiply
#undef Py_nb_inplace_or
#undef Py_nb_inplace_power
#undef Py_nb_inplace_remainder
#undef Py_nb_inplace_rshift
#undef Py_nb_inplace_subtract
#undef Py_nb_inplace_true_divide
#undef Py_nb_inplace_xor
#undef Py_nb_int
#undef Py_nb_invert
#undef Py_nb_lshift
#undef Py_nb_matrix_multiply
#undef Py_nb_multiply
#undef Py_nb_negative
#undef Py_nb_or
#undef Py_nb_positive
#undef Py_nb_power
#undef Py_nb_remainder
#undef Py_nb_rshift
#undef Py_nb_subtract
#undef Py_nb_true_divide
#undef Py_nb_xor
#undef Py_sq_ass_item
#undef Py_sq_concat
#undef Py_sq_contains
#undef Py_sq_inplace_concat
#undef Py_sq_inplace_repeat
#undef Py_sq_item
#undef Py_sq_length
#undef Py_sq_repeat
#undef Py_tp_alloc
#undef Py_tp_call
#undef Py_tp_dealloc
#undef Py_tp_del
#undef Py_tp_descr_get
#undef Py_tp_descr_set
#undef Py_tp_finalize
#undef Py_tp_free
#undef Py_tp_getattr
#undef Py_tp_getattro
#undef Py_tp_getset
#undef Py_tp_hash
#undef Py_tp_init
#undef Py_tp_is_gc
#undef Py_tp_iter
#undef Py_tp_iternext
#undef Py_tp_members
#undef Py_tp_methods
#undef Py_tp_new
#undef Py_tp_repr
#undef Py_tp_richcompare
#undef Py_tp_setattr
#undef Py_tp_setattro
#undef Py_tp_str
#undef Py_tp_vectorcall
#pragma GCC poison Py_am_aiter Py_am_anext Py_am_await Py_am_send Py_bf_getbuffer Py_bf_releasebuffer
#pragma GCC poison Py_mp_ass_subscript Py_mp_length Py_mp_subscript Py_nb_absolute Py_nb_add Py_nb_and Py_nb_bool
#pragma GCC poison Py_nb_divmod Py_nb_float Py_nb_floor_divide Py_nb_index Py_nb_inplace_add Py_nb_inplace_and
#pragma GCC poison Py_nb_inplace_floor_divide Py_nb_inplace_lshift Py_nb_inplace_matrix_multiply
#pragma GCC poison Py_nb_inplace_multiply Py_nb_inplace_or Py_nb_inplace_power Py_nb_inplace_remainder
#pragma GCC poison Py_nb_inplace_rshift Py_nb_inplace_subtract Py_nb_inplace_true_divide Py_nb_inplace_xor Py_nb_int
#pragma GCC poison Py_nb_invert Py_nb_lshift Py_nb_matrix_multiply Py_nb_multiply Py_nb_negative Py_nb_or
#pragma GCC poison Py_nb_positive Py_nb_power Py_nb_remainder Py_nb_rshift Py_nb_subtract Py_nb_true_divide Py_nb_xor
#pragma GCC poison Py_sq_ass_item Py_sq_concat Py_sq_contains Py_sq_inplace_concat Py_sq_inplace_repeat Py_sq_item
#pragma GCC poison Py_sq_length Py_sq_repeat Py_tp_alloc Py_tp_call Py_tp_dealloc Py_tp_del Py_tp_descr_get
#pragma GCC poison Py_tp_descr_set Py_tp_finalize Py_tp_free Py_tp_getattr Py_tp_getattro Py_tp_getset Py_tp_hash
#pragma GCC poison Py_tp_init Py_tp_is_gc Py_tp_iter Py_tp_iternext Py_tp_members Py_tp_methods Py_tp_new Py_tp_repr
#pragma GCC poison Py_tp_richcompare Py_tp_setattr Py_tp_setattro Py_tp_str Py_tp_vectorcall
#endif
