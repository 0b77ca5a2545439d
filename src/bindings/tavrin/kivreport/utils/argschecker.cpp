// tavrin.kivreport.utils.argschecker: ArgsChecker.validate for Python definition lists.
#include <nanobind/nanobind.h>

#include <optional>

#include "args/validate.h"
#include "common/common.h"
#include "common/pyerrors.h"
#include "common/release.h"

namespace nb = nanobind;
using namespace nb::literals;
using kiv::ArgErrorKind;
using kiv::py::raise_argument_error;

namespace {

// Checks a call's keyword values against a list of definitions and raises a Python error for a
// refused one. The static `validate` wraps its arguments in a `PyAdapter` and hands that to
// `kiv::args::validate`, which reaches Python objects through the adapter's methods. The adapter
// turns raw definitions into `Entry` records, looks values up, tests them and builds the error
// arguments. Names passed to `accept` gather in one list, which later serves both the test for
// unexpected keywords and the text of that error.
struct ArgsChecker {};

/// Reads Python definition entries and values with the interpreter's own semantics
/// (instance tests, equality, membership), so callers see exactly the errors they expect.
struct PyAdapter {
    // Borrowed, not owned: the caller's argument keeps the definitions alive, so an adapter must
    // not outlive the call it was made for.
    nb::handle defs;
    nb::dict kwargs;
    nb::list accepted;

    // One definition, read by position; the last two fields hold None when the definition is too
    // short to give them.
    struct Entry {
        nb::object name, mand, types, valid_keys, mand_keys;
    };

    static nb::object item(nb::handle seq, Py_ssize_t i) {
        nb::object o = nb::steal(PySequence_GetItem(seq.ptr(), i));
        if (!o.is_valid()) throw nb::python_error();
        return o;
    }
    // Identical objects count as equal without their `__eq__` being run; a comparison that raises
    // passes its error on.
    static bool eq(nb::handle a, nb::handle b) {
        int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    static bool contains(nb::handle coll, nb::handle v) {
        int r = PySequence_Contains(coll.ptr(), v.ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    // Stops early when `f` returns false. The guard owns the item while `f` runs, since `f` may
    // run Python code that drops the container's own reference.
    template <class F> static void iterate(nb::handle coll, F f) {
        nb::object it = nb::steal(PyObject_GetIter(coll.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject *x = PyIter_Next(it.ptr())) {
            nb::object guard = nb::steal(x);
            if (!f(nb::handle(x))) return;
        }
        // `PyIter_Next` gives null both at the end and on failure, so only the error indicator
        // tells a finished walk from a broken one.
        if (PyErr_Occurred()) throw nb::python_error();
    }
    template <class F> void for_each_entry(F f) {
        iterate(defs, [&](nb::handle e) {
            f(e);
            return true;
        });
    }
    // The first three positions are required, and a shorter sequence raises from `item`. With four
    // items, index 3 fills `valid_keys` and `mand_keys` stays None.
    Entry read_entry(nb::handle raw) {
        Entry e{item(raw, 0), item(raw, 1), item(raw, 2), nb::none(), nb::none()};
        Py_ssize_t n = PyObject_Size(raw.ptr());
        if (n < 0) throw nb::python_error();
        if (n > 3) e.valid_keys = item(raw, 3);
        if (n > 4) e.mand_keys = item(raw, 4);
        return e;
    }
    void accept(const Entry &e) { accepted.append(e.name); }
    // Python equality decides, so `True` and `1.0` also count as mandatory through the comparison
    // with 1, while "M" does not.
    bool is_mandatory(const Entry &e) {
        return eq(e.mand, nb::str("m")) || eq(e.mand, nb::str("1")) || eq(e.mand, nb::int_(1));
    }
    // An absent key gives an empty optional, but a key present with the value None gives that
    // None, so the two cases stay apart. An unhashable name raises.
    std::optional<nb::object> lookup(const Entry &e) {
        PyObject *v = PyDict_GetItemWithError(kwargs.ptr(), e.name.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            return std::nullopt;
        }
        return nb::borrow(v);
    }
    bool is_none(const nb::object &v) { return v.is_none(); }
    bool is_dict(const nb::object &v) { return PyDict_Check(v.ptr()); }
    bool is_text(const nb::object &v) { return PyUnicode_Check(v.ptr()); }
    // The text check comes first because a type or a list has no `lower` to call. "ANY" is lowered
    // to "any" and matches.
    bool is_wildcard(const Entry &e) {
        if (!PyUnicode_Check(e.types.ptr())) return false;
        return eq(e.types, nb::str("*")) || eq(e.types.attr("lower")(), nb::str("any"));
    }
    static bool isinstance(nb::handle v, nb::handle t) {
        int r = PyObject_IsInstance(v.ptr(), t.ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    // Only a list is walked here; a tuple goes straight to the instance test, which accepts tuples
    // itself. For [int, str] and "a", int fails, str matches and the walk ends. An empty list
    // matches nothing.
    bool type_matches(const Entry &e, const nb::object &v) {
        if (!PyList_Check(e.types.ptr())) return isinstance(v, e.types);
        bool found = false;
        iterate(e.types, [&](nb::handle t) {
            found = isinstance(v, t);
            return !found;
        });
        return found;
    }
    bool has_valid_keys(const Entry &e) { return !e.valid_keys.is_none(); }
    bool has_mand_keys(const Entry &e) { return !e.mand_keys.is_none(); }
    template <class F> bool for_each_dict_key(const nb::object &v, F f) {
        iterate(v, [&](nb::handle k) { return f(nb::borrow(k)); });
        return true;
    }
    template <class F> bool for_each_mand_key(const Entry &e, F f) {
        iterate(e.mand_keys, [&](nb::handle k) { return f(nb::borrow(k)); });
        return true;
    }
    bool in_valid_keys(const Entry &e, const nb::object &k) { return contains(e.valid_keys, k); }
    bool dict_has(const nb::object &v, const nb::object &k) { return contains(v, k); }
    template <class F> void for_each_kwarg_key(F f) {
        iterate(kwargs, [&](nb::handle k) { return f(nb::borrow(k)); });
    }
    bool is_accepted(const nb::object &k) { return contains(accepted, k); }

    [[noreturn]] void raise_missing(const Entry &e) {
        raise_argument_error(ArgErrorKind::MissingArg, nb::make_tuple(e.name));
    }
    // The tuple's order is the expected types, the value's actual class, then the argument's name.
    [[noreturn]] void raise_type_mismatch(const Entry &e, const nb::object &v) {
        nb::handle got((PyObject *)Py_TYPE(v.ptr()));
        raise_argument_error(ArgErrorKind::TypeMismatch, nb::make_tuple(e.types, got, e.name));
    }
    [[noreturn]] void raise_dict_invalid_key(const Entry &e, const nb::object &k) {
        raise_argument_error(ArgErrorKind::DictInvalidKey, nb::make_tuple(k, e.name, e.valid_keys));
    }
    [[noreturn]] void raise_dict_missing_key(const Entry &e, const nb::object &k) {
        raise_argument_error(ArgErrorKind::DictMissingMandatoryKey, nb::make_tuple(k, e.name, e.mand_keys));
    }
    [[noreturn]] void raise_str_invalid(const Entry &e, const nb::object &v) {
        raise_argument_error(ArgErrorKind::StrInvalidOption, nb::make_tuple(v, e.name, e.valid_keys));
    }
    // Passes the list of accepted names itself, as filled up to this point.
    [[noreturn]] void raise_invalid_argument(const nb::object &k) {
        raise_argument_error(ArgErrorKind::InvalidArgument, nb::make_tuple(k, accepted));
    }
};

}  // namespace

NB_MODULE(argschecker, m) {
    kiv::py::init_common();
    nb::module_::import_(kiv::py::kArgumentErrorsModule);
    kiv::py::class_<ArgsChecker>(m, "ArgsChecker", "Checks keyword values against an argument definition list.")
        .def(nb::init<>())
        .def_static(
            "validate",
            [](nb::handle args_def, nb::handle restrict, nb::kwargs kwargs) {
                // Takes any object by its truth value, so None means false; a `__bool__` that
                // raises ends the call before any checking.
                int r = PyObject_IsTrue(restrict.ptr());
                if (r < 0) throw nb::python_error();
                // A fresh adapter and list for every call, so accepted names never carry over from
                // one validation to the next.
                PyAdapter a{args_def, kwargs, nb::list()};
                kiv::args::validate(a, r == 1);
            },
            "args_def"_a.none(), "restrict"_a.none() = false, "kwargs"_a,
            "Raises the first argument error that the keyword values give against the definition list.");
}
