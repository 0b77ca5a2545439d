/*
 * Converts between Python texts and UTF-8 strings, and detects texts that have no UTF-8 form. The
 * functions that return strings share one conversion, which replaces lone surrogates and so loses
 * them; the refusing functions raise ValueError instead, for callers that must keep such texts
 * distinct. Failed Python calls leave as C++ exceptions. Everything here uses the interpreter's
 * API, so the caller must hold its lock.
 */
#include "common/texts.h"

#include <cstdio>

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
    // A starting guess, not a limit: "a" followed by a lone surrogate is 2 characters and takes 1
    // + 3 = 4 bytes, while longer results make the string grow.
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
    // Subclasses of `str` pass this check too, so their stored characters are read and an
    // overridden `__str__` is not run.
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
        // Only a TypeError is reworded, including one raised inside the object's own `__iter__`;
        // other errors pass through unchanged.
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
    // PyIter_Next returns null both at the end and on failure, so only the pending error tells a
    // complete result from a broken one.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

namespace {

/// The first lone surrogate of `o` when it is a text that holds one, else 0. Runs no Python code.
Py_UCS4 lone_surrogate(PyObject *o) {
    // Python stores a character above U+FFFF as one code point, so a surrogate found in a text is
    // never half of a valid pair.
    if (!PyUnicode_Check(o)) return 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_UCS4 c = PyUnicode_READ(kind, data, i); c >= 0xD800 && c <= 0xDFFF) return c;
    return 0;
}

[[noreturn]] void refuse(std::string_view call, std::string_view what, Py_UCS4 c) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", unsigned(c));
    throw nb::value_error((std::string(call) + ": the request's " + std::string(what) + " holds a lone surrogate (" +
                           code + "), which has no UTF-8 form: no request can carry it")
                              .c_str());
}

}  // namespace

bool has_lone_surrogate(nb::handle value) { return lone_surrogate(value.ptr()) != 0; }

void refuse_lone_surrogate(std::string_view call, std::string_view what, nb::handle value) {
    if (Py_UCS4 c = lone_surrogate(value.ptr())) refuse(call, what, c);
}

void refuse_lone_surrogates_in(std::string_view call, nb::handle mapping) {
    // Only the top level is examined: a text inside a nested list or dictionary is not looked at.
    if (!PyDict_Check(mapping.ptr())) return;
    PyObject *key = nullptr, *value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(mapping.ptr(), &pos, &key, &value);) {
        // The key's repr is made only to refuse, with the key held: it may run code that changes the mapping.
        Py_UCS4 in_key = lone_surrogate(key), c = in_key ? in_key : lone_surrogate(value);
        if (!c) continue;
        nb::object k = nb::borrow(key);
        refuse(call, (in_key ? "key " : "") + repr_text(k), c);
    }
}

}  // namespace kiv::py
