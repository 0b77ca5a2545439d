#include "common/convert.h"

#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/texts.h"
#include "element/element.h"

namespace kiv::py {

namespace {

void ensure_datetime_api() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
}

/// A Python text of UTF-8 `s`; bytes that are no UTF-8 are replaced rather than refused.
nb::object text_object(std::string_view s) {
    return nb::steal(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace"));
}

TypeTag native_type_tag(PyObject *t) {
    if (t == (PyObject *)&PyUnicode_Type) return TypeTag::Text;
    if (t == (PyObject *)&PyLong_Type) return TypeTag::Int;
    if (t == (PyObject *)&PyBool_Type) return TypeTag::Bool;
    if (t == (PyObject *)&PyFloat_Type) return TypeTag::Real;
    if (t == (PyObject *)&PyDict_Type) return TypeTag::Dict;
    if (t == (PyObject *)&PyList_Type) return TypeTag::List;
    if (t == (PyObject *)&PyTuple_Type) return TypeTag::Tuple;
    if (t == (PyObject *)&PyBytes_Type) return TypeTag::Bytes;
    if (t == (PyObject *)&PyBaseObject_Type) return TypeTag::Object;
    if (t == (PyObject *)Py_TYPE(Py_None)) return TypeTag::NoneType;
    if (t == (PyObject *)PyDateTimeAPI->DateTimeType) return TypeTag::DateTime;
    if (t == (PyObject *)PyDateTimeAPI->DeltaType) return TypeTag::TimeSpan;
    return TypeTag::Foreign;
}

}  // namespace

PyForeign::~PyForeign() {
    // The last reference may go from a thread without the lock only if Python is gone.
    if (!Py_IsInitialized()) obj_.release();
}
std::string PyForeign::str() const { return text(nb::str(obj_)); }
std::string PyForeign::repr() const { return repr_text(obj_); }
std::string PyForeign::type_name() const {
    nb::handle t = (PyObject *)Py_TYPE(obj_.ptr());
    std::string mod = text(nb::str(t.attr("__module__")));
    std::string name = text(nb::str(t.attr("__qualname__")));
    return mod == "builtins" ? name : mod + "." + name;
}

PyForeignType::~PyForeignType() {
    if (!Py_IsInitialized()) obj_.release();
}
bool PyForeignType::is_instance(const Value &v) const {
    nb::object o = from_value(v);
    int r = PyObject_IsInstance(o.ptr(), obj_.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
std::string PyForeignType::str() const { return text(nb::str(obj_)); }

namespace {

/// Raised inside a conversion when a container holds itself or nests too deep; the whole value
/// then stays a Python object, so its text forms remain the interpreter's own.
struct NotNative {};

constexpr size_t kMaxNativeDepth = 1000;

Value convert(nb::handle h, std::vector<PyObject *> &path);

Value convert_dict(nb::handle h, std::vector<PyObject *> &path) {
    Ref<Dict> d(new Dict());
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    d->reserve(size_t(PyDict_Size(h.ptr())));
    while (PyDict_Next(h.ptr(), &pos, &k, &v)) d->set(text(k), convert(v, path));
    return Value(d);
}

Value convert(nb::handle h, std::vector<PyObject *> &path) {
    PyObject *o = h.ptr();
    if (o == Py_None) return Value();
    if (o == Py_True) return Value(true);
    if (o == Py_False) return Value(false);
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return Value(text(h));
    if (t == &PyLong_Type) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            return Value(v);
        }
        return Value(Ref<Foreign>(new PyForeign(h)));
    }
    if (t == &PyFloat_Type) return Value(PyFloat_AS_DOUBLE(o));
    bool container = t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type;
    if (container) {
        if (path.size() >= kMaxNativeDepth || std::find(path.begin(), path.end(), o) != path.end()) throw NotNative{};
    }
    struct PathGuard {
        std::vector<PyObject *> &p;
        bool on;
        ~PathGuard() { if (on) p.pop_back(); }
    } guard{path, container};
    if (container) path.push_back(o);
    if (t == &PyList_Type || t == &PyTuple_Type) {
        bool tuple = t == &PyTuple_Type;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        std::vector<Value> items;
        items.reserve(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) items.push_back(convert(PySequence_Fast_GET_ITEM(o, i), path));
        return tuple ? Value::tuple(std::move(items)) : Value::list(std::move(items));
    }
    if (t == &PyDict_Type) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v))
            if (!PyUnicode_CheckExact(k)) return Value(Ref<Foreign>(new PyForeign(h)));
        return convert_dict(h, path);
    }
    if (t == &PyBytes_Type)
        return Value(Bytes{std::string(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)))});
    ensure_datetime_api();
    if (t == PyDateTimeAPI->DateTimeType && PyDateTime_DATE_GET_FOLD(o) == 0) {
        DateTime d;
        d.year = PyDateTime_GET_YEAR(o);
        d.month = PyDateTime_GET_MONTH(o);
        d.day = PyDateTime_GET_DAY(o);
        d.hour = PyDateTime_DATE_GET_HOUR(o);
        d.minute = PyDateTime_DATE_GET_MINUTE(o);
        d.second = PyDateTime_DATE_GET_SECOND(o);
        d.microsecond = PyDateTime_DATE_GET_MICROSECOND(o);
        nb::object off = h.attr("utcoffset")();
        if (!off.is_none()) {
            PyObject *p = off.ptr();
            d.utcoffset_us = (int64_t(PyDateTime_DELTA_GET_DAYS(p)) * 86400 + PyDateTime_DELTA_GET_SECONDS(p)) *
                                 1000000 + PyDateTime_DELTA_GET_MICROSECONDS(p);
            // Only unnamed fixed offsets are native; other zones keep their identity as foreign values.
            nb::object tz = h.attr("tzinfo");
            if (Py_TYPE(tz.ptr()) != Py_TYPE(PyDateTime_TimeZone_UTC) ||
                !nb::repr(tz).equal(nb::repr(nb::steal(PyTimeZone_FromOffset(off.ptr())))))
                return Value(Ref<Foreign>(new PyForeign(h)));
        }
        return Value(d);
    }
    // Spans whose microseconds do not fit 64 bits stay Python objects.
    if (t == PyDateTimeAPI->DeltaType && std::abs(PyDateTime_DELTA_GET_DAYS(o)) < 100000000) {
        int64_t us = (int64_t(PyDateTime_DELTA_GET_DAYS(o)) * 86400 + PyDateTime_DELTA_GET_SECONDS(o)) * 1000000 +
                     PyDateTime_DELTA_GET_MICROSECONDS(o);
        return Value(TimeSpan{us});
    }
    if (PyType_Check(o)) {
        TypeTag tag = native_type_tag(o);
        if (tag != TypeTag::Foreign) return Value(tag);
        return Value(TypeRef{TypeTag::Foreign, Ref<ForeignType>(new PyForeignType(h))});
    }
    Element *e = nullptr;
    if (nb::try_cast<Element *>(h, e) && e) return Value(ElementRef{Ref<Object>(e)});
    return Value(Ref<Foreign>(new PyForeign(h)));
}

}  // namespace

Value to_value(nb::handle h) {
    std::vector<PyObject *> path;
    try {
        return convert(h, path);
    } catch (NotNative &) {
        return Value(Ref<Foreign>(new PyForeign(h)));
    }
}

Ref<Dict> to_dict(nb::handle h) {
    if (!PyDict_Check(h.ptr())) throw nb::type_error("expected a dictionary");
    Ref<Dict> d(new Dict());
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    d->reserve(size_t(PyDict_Size(h.ptr())));
    while (PyDict_Next(h.ptr(), &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) throw nb::type_error("dictionary keys must be texts");
        d->set(text(k), to_value(v));
    }
    return d;
}

nb::object from_value(const Value &v) {
    switch (v.kind()) {
    case Kind::None: return nb::none();
    case Kind::Bool: return nb::bool_(v.as_bool());
    case Kind::Int: return nb::int_(v.as_int());
    case Kind::Real: return nb::float_(v.as_real());
    case Kind::Text: return text_object(v.as_text());
    case Kind::Bytes: {
        const std::string &s = v.as_bytes().data;
        return nb::steal(PyBytes_FromStringAndSize(s.data(), Py_ssize_t(s.size())));
    }
    case Kind::List: {
        List &l = v.as_list();
        nb::object out = nb::steal(l.is_tuple ? PyTuple_New(Py_ssize_t(l.items.size()))
                                              : PyList_New(Py_ssize_t(l.items.size())));
        for (size_t i = 0; i < l.items.size(); ++i) {
            PyObject *item = from_value(l.items[i]).release().ptr();
            if (l.is_tuple) PyTuple_SET_ITEM(out.ptr(), Py_ssize_t(i), item);
            else PyList_SET_ITEM(out.ptr(), Py_ssize_t(i), item);
        }
        return out;
    }
    case Kind::Dict: {
        nb::dict out;
        for (auto &kv : v.as_dict().items) out[text_object(kv.first)] = from_value(kv.second);
        return out;
    }
    case Kind::DateTime: {
        ensure_datetime_api();
        const DateTime &d = v.as_datetime();
        nb::object tz = nb::none();
        if (d.utcoffset_us) {
            int64_t off = *d.utcoffset_us;
            nb::object delta = nb::steal(PyDelta_FromDSU(int(off / 86400000000LL), int((off / 1000000) % 86400),
                                                         int(off % 1000000)));
            tz = off == 0 ? nb::borrow(PyDateTime_TimeZone_UTC) : nb::steal(PyTimeZone_FromOffset(delta.ptr()));
        }
        return nb::steal(PyDateTimeAPI->DateTime_FromDateAndTime(d.year, d.month, d.day, d.hour, d.minute, d.second,
                                                                 d.microsecond, tz.ptr(), PyDateTimeAPI->DateTimeType));
    }
    case Kind::TimeSpan: {
        ensure_datetime_api();
        int64_t us = v.as_timespan().us;
        int64_t days = us >= 0 ? us / 86400000000LL : -((-us + 86400000000LL - 1) / 86400000000LL);
        int64_t rest = us - days * 86400000000LL;
        return nb::steal(PyDelta_FromDSU(int(days), int(rest / 1000000), int(rest % 1000000)));
    }
    case Kind::Type: {
        const TypeRef &t = v.as_type();
        if (t.tag == TypeTag::Foreign && t.foreign)
            return nb::borrow(static_cast<const PyForeignType *>(t.foreign.get())->object());
        ensure_datetime_api();
        switch (t.tag) {
        case TypeTag::NoneType: return nb::borrow((PyObject *)Py_TYPE(Py_None));
        case TypeTag::Bool: return nb::borrow((PyObject *)&PyBool_Type);
        case TypeTag::Int: return nb::borrow((PyObject *)&PyLong_Type);
        case TypeTag::Real: return nb::borrow((PyObject *)&PyFloat_Type);
        case TypeTag::Text: return nb::borrow((PyObject *)&PyUnicode_Type);
        case TypeTag::Bytes: return nb::borrow((PyObject *)&PyBytes_Type);
        case TypeTag::List: return nb::borrow((PyObject *)&PyList_Type);
        case TypeTag::Tuple: return nb::borrow((PyObject *)&PyTuple_Type);
        case TypeTag::Dict: return nb::borrow((PyObject *)&PyDict_Type);
        case TypeTag::DateTime: return nb::borrow((PyObject *)PyDateTimeAPI->DateTimeType);
        case TypeTag::TimeSpan: return nb::borrow((PyObject *)PyDateTimeAPI->DeltaType);
        default: return nb::borrow((PyObject *)&PyBaseObject_Type);
        }
    }
    case Kind::Element: return nb::cast(v.as_element(), nb::rv_policy::reference);
    case Kind::Foreign: return nb::borrow(static_cast<PyForeign &>(v.as_foreign()).object());
    }
    return nb::none();
}

}  // namespace kiv::py
