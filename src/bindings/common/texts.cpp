#include "common/texts.h"

#include "errors/pytexts.h"

namespace kiv::py {

namespace {
std::string utf8(PyObject *s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p) return std::string(p, size_t(n));
    PyErr_Clear();
    nb::object b = nb::steal(PyUnicode_AsEncodedString(s, "utf-8", "replace"));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
}
}  // namespace

std::string text(nb::handle h) {
    if (PyUnicode_Check(h.ptr())) return utf8(h.ptr());
    nb::object s = nb::steal(PyObject_Str(h.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    return utf8(s.ptr());
}

std::string repr_text(nb::handle h) {
    nb::object s = nb::steal(PyObject_Repr(h.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    return utf8(s.ptr());
}

std::vector<std::string> item_texts(nb::handle coll) {
    nb::object it = nb::steal(PyObject_GetIter(coll.ptr()));
    if (!it.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw nb::type_error(pytext::join_not_iterable().c_str());
        }
        throw nb::python_error();
    }
    std::vector<std::string> out;
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object guard = nb::steal(item);
        out.push_back(text(item));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

}  // namespace kiv::py
