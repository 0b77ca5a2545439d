#include "common/texts.h"

#include "errors/pytexts.h"
#include "value/texts.h"

namespace kiv::py {

namespace {
std::string utf8(PyObject *s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p) return std::string(p, size_t(n));
    drop_error();
    // Only a lone surrogate has no UTF-8 form; like every character that cannot be kept, each one
    // becomes U+FFFD.
    std::string out;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    out.reserve(size_t(len) * 2);
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        put_utf8(out, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
    }
    return out;
}
}  // namespace

nb::str utf8_str(std::string_view s) {
    PyObject *made = PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
    if (!made) throw nb::python_error();
    return nb::steal<nb::str>(made);
}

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
