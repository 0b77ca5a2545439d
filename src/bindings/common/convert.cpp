// Python objects to core values in one walk for every use (values, fields, the wire), and back.
#include "common/convert.h"

#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/release.h"
#include "common/texts.h"
#include "element/element.h"
#include "value/recursion.h"

namespace kiv::py {

namespace {

/// The date-time and time-of-day types, for the collector's view (`unreported_part`): the
/// interpreter frees its date-time API table at exit, before its last collections, so the collector
/// reads its own strong references instead (never released: the types outlive every value).
PyTypeObject *g_datetime_type = nullptr;
PyTypeObject *g_time_type = nullptr;

void ensure_datetime_api() {
    if (PyDateTimeAPI) return;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    g_datetime_type = (PyTypeObject *)Py_NewRef(PyDateTimeAPI->DateTimeType);
    g_time_type = (PyTypeObject *)Py_NewRef(PyDateTimeAPI->TimeType);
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

/// The one way a Python object becomes a foreign value.
Value foreign(nb::handle h);

}  // namespace

PyForeign::~PyForeign() {
    // The last reference may go from a thread without the lock only if Python is gone.
    if (python_gone()) obj_.release();
    else release_later(obj_.release().ptr());
}
// Every method that runs Python code first holds the value it runs on: that code may drop it from the
// field or container it lives in, and the caller's reference with it.
std::string PyForeign::str() const {
    const Ref<const PyForeign> hold(this);
    return text(nb::str(obj_));
}
std::string PyForeign::repr() const {
    const Ref<const PyForeign> hold(this);
    return repr_text(obj_);
}
bool PyForeign::truthy() const {
    const Ref<const PyForeign> hold(this);
    int r = PyObject_IsTrue(obj_.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

std::string PyForeign::type_name() const {
    const Ref<const PyForeign> hold(this);
    nb::handle t = (PyObject *)Py_TYPE(obj_.ptr());
    std::string mod = text(nb::str(t.attr("__module__")));
    std::string name = text(nb::str(t.attr("__qualname__")));
    return mod == "builtins" ? name : mod + "." + name;
}

namespace {

/// Whether `o` is a dict or a `collections.abc.Mapping`; a test that fails counts as no.
bool is_mapping(PyObject *o) {
    if (PyDict_Check(o)) return true;
    nb::object cls = nb::module_::import_("collections.abc").attr("Mapping");
    int r = PyObject_IsInstance(o, cls.ptr());
    if (r < 0) drop_error();
    return r == 1;
}

}  // namespace

PyObject *PyForeign::unreported_part() const {
    PyObject *o = obj_.ptr();
    if (!g_datetime_type) return nullptr;  // nothing made a foreign value yet (see `foreign`)
    PyObject *zone = PyObject_TypeCheck(o, g_datetime_type) ? PyDateTime_DATE_GET_TZINFO(o)
                     : PyObject_TypeCheck(o, g_time_type)   ? PyDateTime_TIME_GET_TZINFO(o)
                                                            : nullptr;
    return zone == Py_None ? nullptr : zone;
}

bool PyForeign::mapping_items(std::vector<std::pair<Value, Value>> &out) const {
    const Ref<const PyForeign> hold(this);
    if (!is_mapping(obj_.ptr())) return false;
    // A mapping whose items cannot be read counts as none: a writer must not fail on it.
    try {
        std::vector<std::pair<Value, Value>> items;
        for (nb::handle kv : obj_.attr("items")()) items.emplace_back(to_value(kv[0]), to_value(kv[1]));
        for (auto &kv : items) out.push_back(std::move(kv));
        return true;
    } catch (nb::python_error &) {
        before_going_on();
        return false;
    }
}

bool PyForeign::set_mapping_entry(std::string_view key, const Value &v) {
    const Ref<const PyForeign> hold(this);
    PyObject *o = obj_.ptr();
    if (!is_mapping(o)) return false;
    nb::object k = nb::steal(PyUnicode_FromStringAndSize(key.data(), Py_ssize_t(key.size())));
    if (!k.is_valid()) throw nb::python_error();
    nb::object x = field_from_value(v);
    if (PyObject_SetItem(o, k.ptr(), x.ptr()) != 0) throw nb::python_error();
    return true;
}

bool PyForeign::read_mapping_entry(std::string_view key, std::optional<Value> &out) const {
    const Ref<const PyForeign> hold(this);
    PyObject *o = obj_.ptr();
    if (!is_mapping(o)) return false;
    nb::object k = nb::steal(PyUnicode_FromStringAndSize(key.data(), Py_ssize_t(key.size())));
    if (!k.is_valid()) throw nb::python_error();
    int has = PySequence_Contains(o, k.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) {
        out.reset();
        return true;
    }
    nb::object x = nb::steal(PyObject_GetItem(o, k.ptr()));
    if (!x.is_valid()) throw nb::python_error();
    out = foreign(x);  // the very object, whatever its type: it goes back as it was
    return true;
}

bool PyForeign::erase_mapping_entry(std::string_view key) {
    const Ref<const PyForeign> hold(this);
    PyObject *o = obj_.ptr();
    if (!is_mapping(o)) return false;
    nb::object k = nb::steal(PyUnicode_FromStringAndSize(key.data(), Py_ssize_t(key.size())));
    if (!k.is_valid()) throw nb::python_error();
    if (PyObject_DelItem(o, k.ptr()) != 0) throw nb::python_error();
    return true;
}

void PyForeign::check_item_assignment() const {
    const Ref<const PyForeign> hold(this);
    PyObject *o = obj_.ptr();
    if (!is_mapping(o)) return;
    if (PyMappingMethods *m = Py_TYPE(o)->tp_as_mapping; m && m->mp_ass_subscript) return;
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support item assignment", Py_TYPE(o)->tp_name);
    throw nb::python_error();
}

bool PyForeign::interpreter_equals(const Value &other, bool reflected) const {
    const Ref<const PyForeign> hold(this);
    nb::object o = field_from_value(other);
    PyObject *l = reflected ? o.ptr() : obj_.ptr(), *r = reflected ? obj_.ptr() : o.ptr();
    nb::object eq = nb::steal(PyObject_RichCompare(l, r, Py_EQ));
    if (!eq.is_valid()) throw nb::python_error();
    int truth = PyObject_IsTrue(eq.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

std::optional<Foreign::TextEquality> PyForeign::text_equality() const {
    PyObject *o = obj_.ptr();
    // A class that inherits the text's comparison slot compares as a text does, whichever side
    // the interpreter asks first; one that defines `__eq__` or `__ne__` gets a slot of its own.
    if (!PyUnicode_Check(o) || Py_TYPE(o)->tp_richcompare != PyUnicode_Type.tp_richcompare) return std::nullopt;
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(o, &n);  // kept by the text object
    if (!p) {
        PyErr_Clear();  // a lone surrogate: compared by the interpreter
        return std::nullopt;
    }
    return TextEquality{std::string_view(p, size_t(n)), Py_TYPE(o)};
}

TypeRef PyForeign::type() const {
    const Ref<const PyForeign> hold(this);
    ensure_datetime_api();
    PyObject *t = (PyObject *)Py_TYPE(obj_.ptr());
    TypeTag tag = native_type_tag(t);
    if (tag != TypeTag::Foreign) return {tag, {}};
    return {TypeTag::Foreign, Ref<ForeignType>(new PyForeignType(t))};
}

bool PyForeign::is_instance_of(TypeTag t) const {
    const Ref<const PyForeign> hold(this);
    if (t == TypeTag::Object) return true;
    if (t == TypeTag::Element || t == TypeTag::Foreign) return false;  // elements are never foreign
    nb::object type = from_value(Value(t));
    int r = PyObject_IsInstance(obj_.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool PyForeign::sequence_items(std::vector<Value> &out, bool &is_tuple) const {
    const Ref<const PyForeign> hold(this);
    PyObject *o = obj_.ptr();
    // Lists and tuples of any class, and mutable sequences (a deque, a `UserList`): what may hold a
    // program's arguments. Texts and bytes are no such sequence.
    if (!PyList_Check(o) && !PyTuple_Check(o)) {
        nb::object cls = nb::module_::import_("collections.abc").attr("MutableSequence");
        int r = PyObject_IsInstance(o, cls.ptr());
        if (r < 0) drop_error();
        if (r != 1) return false;
    }
    is_tuple = PyTuple_Check(o);
    nb::object items = nb::steal(PySequence_Fast(o, "a sequence"));  // a list may change meanwhile
    if (!items.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
        out.push_back(to_value(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    return true;
}

PyForeignType::~PyForeignType() {
    if (python_gone()) obj_.release();
    else release_later(obj_.release().ptr());
}
bool PyForeignType::is_instance(const Value &v) const {
    const Ref<const PyForeignType> hold(this);
    nb::object o = from_value(v);
    int r = PyObject_IsInstance(o.ptr(), obj_.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
std::string PyForeignType::str() const {
    const Ref<const PyForeignType> hold(this);
    return text(nb::str(obj_));
}

namespace {

/// Thrown inside a `Value` conversion when a container holds itself or nests too deep; caught where
/// that conversion started, which then keeps the whole object as a foreign value, so its text forms
/// remain the interpreter's own.
struct NotNative {};

Value foreign(nb::handle h) {
    // Loaded before any foreign value exists, so that the collector's view can tell a date-time
    // (`unreported_part`) without importing anything.
    ensure_datetime_api();
    return Value(Ref<Foreign>(new PyForeign(h)));
}

[[noreturn]] void raise(PyObject *cls, const std::string &text) {
    PyErr_SetString(cls, text.c_str());
    throw nb::python_error();
}

/// One conversion of a Python object. Lists, tuples and dictionaries are walked depth first; the
/// containers open on the way down are the path, which is how a value that holds itself is told
/// from one that merely shares a part.
class Walk {
public:
    Value root(nb::handle h, Conversion how) {
        return how == Conversion::Value || how == Conversion::Request ? value_root(h, how) : convert(h, how);
    }

private:
    std::vector<PyObject *> path_;
    nb::object xmlrpc_, datetime_type_;  // looked up on first use by wire conversions

    /// Scope of one open container; refuses, as `how` says, one that is open already (a cycle)
    /// or one past the depth cap, and with RecursionError one that the native stack left cannot
    /// hold (a thread with a small stack reaches that long before the cap).
    class Open {
    public:
        Open(Walk &w, PyObject *o, Conversion how, const char *kind) : guard_(where(how)), path_(w.path_) {
            if (path_.size() >= kMaxConvertDepth) too_deep(how);
            if (std::find(path_.begin(), path_.end(), o) != path_.end()) holds_itself(how, o, kind);
            path_.push_back(o);
        }
        ~Open() { path_.pop_back(); }
        Open(const Open &) = delete;
        Open &operator=(const Open &) = delete;

    private:
        static const char *where(Conversion how) {
            switch (how) {
            case Conversion::Wire: return " while marshalling a request";
            case Conversion::Request: return " while converting a request";
            default: return " while converting a value";
            }
        }
        RecursionGuard guard_;
        std::vector<PyObject *> &path_;
    };

    [[noreturn]] static void too_deep(Conversion how) {
        if (how == Conversion::Value) throw NotNative{};
        if (how == Conversion::Wire)
            raise(PyExc_RecursionError, "maximum recursion depth exceeded while marshalling a request");
        raise(PyExc_RecursionError, "value nested deeper than " + std::to_string(kMaxConvertDepth) + " levels");
    }
    [[noreturn]] static void holds_itself(Conversion how, PyObject *o, const char *kind) {
        if (how == Conversion::Value) throw NotNative{};
        if (how == Conversion::Wire) raise(PyExc_TypeError, std::string("cannot marshal recursive ") + kind);
        // A request kept foreign would be walked without end by whatever reads it (the trace first).
        if (how == Conversion::Request)
            raise(PyExc_RecursionError,
                  std::string("value nested without end: a ") + Py_TYPE(o)->tp_name + " contains itself");
        raise(PyExc_ValueError, std::string("circular reference: a ") + Py_TYPE(o)->tp_name + " contains itself");
    }

    /// A `Value` (or `Request`) conversion that keeps `h` whole as a foreign value when some part of
    /// it cannot be native.
    Value value_root(nb::handle h, Conversion how = Conversion::Value) {
        try {
            return convert(h, how);
        } catch (NotNative &) {
            return foreign(h);
        }
    }

    Value convert(nb::handle h, Conversion how) {
        PyObject *o = h.ptr();
        PyTypeObject *t = Py_TYPE(o);
        if (o == Py_None) return Value();
        if (t == &PyBool_Type) return Value(o == Py_True);
        if (t == &PyUnicode_Type) return Value(text(h));
        if (t == &PyLong_Type) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow == 0) {
                if (v == -1 && PyErr_Occurred()) throw nb::python_error();
                return Value(v);
            }
            if (how == Conversion::Wire) raise(PyExc_OverflowError, "int exceeds XML-RPC limits");
            return foreign(h);
        }
        if (t == &PyFloat_Type) return Value(PyFloat_AS_DOUBLE(o));
        if (t == &PyBytes_Type) return Value(Bytes{std::string(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)))});
        if (t == &PyList_Type) return sequence(h, how, false);
        if (t == &PyTuple_Type) {
            // A field keeps a tuple as a value; XML-RPC has arrays only.
            if (how == Conversion::Field) return value_root(h);
            return sequence(h, how, how == Conversion::Value || how == Conversion::Request);
        }
        if (t == &PyDict_Type) return mapping(h, how);
        switch (how) {
        case Conversion::Field: return field_other(h);
        case Conversion::Wire: return wire_other(h);
        case Conversion::Value: break;
        case Conversion::Request: check_kept_part(h); break;
        }
        return value_other(h);
    }

    /// A part of a request that stays foreign (a dictionary whose keys are not all texts, a subclass
    /// of a list, tuple or dictionary, any other mapping, a view of an element's list or dictionary)
    /// is still searched for a container that holds itself or nests past the cap: whatever reads the
    /// request through it (the trace first) would follow such a loop without end. The interpreter's
    /// own containers are read without running Python code; a mapping's items and a view's items are
    /// taken as the trace takes them, and a mapping that makes new objects at each reading (so that
    /// no container is met twice) is stopped by the depth cap. A dictionary's keys are hashable, so
    /// no loop runs through them.
    void check_kept_part(nb::handle h) {
        PyObject *o = h.ptr();
        if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyLong_Check(o) || PyFloat_Check(o))
            return;
        // The tests below may run Python code (an instance test) that changes the containers on the
        // path: each level searches a copy of its items, taken without running any.
        if (PyDict_Check(o)) {
            check_items(h, nb::steal(PyDict_Values(o)), "dictionaries");
        } else if (PyList_Check(o)) {
            check_items(h, nb::steal(PyList_GetSlice(o, 0, PY_SSIZE_T_MAX)), "sequences");
        } else if (PyTuple_Check(o)) {
            check_items(h, h, "sequences");
        } else if (List *l = nullptr; nb::try_cast<List *>(h, l) && l) {
            check_items(h, h, "sequences");
        } else if (is_mapping(o)) {
            // The values as the trace reads them; a mapping whose items cannot be read is written
            // by its own text form, so there is nothing to follow in it.
            nb::list values;
            try {
                for (nb::handle kv : h.attr("items")()) values.append(kv[1]);
            } catch (nb::python_error &) {
                before_going_on();
                return;
            }
            check_items(h, values, "mappings");
        }
    }

    /// The items of a container `h`, as `items` gives them: each is searched in turn, one level
    /// deeper than `h`.
    void check_items(nb::handle h, nb::handle items, const char *kind) {
        if (!items.is_valid()) throw nb::python_error();
        Open open(*this, h.ptr(), Conversion::Request, kind);
        nb::object taken = nb::steal(PySequence_Fast(items.ptr(), "a sequence"));
        if (!taken.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(taken.ptr()); ++i)
            check_kept_part(nb::borrow(PySequence_Fast_GET_ITEM(taken.ptr(), i)));
    }

    /// A list or tuple; a list may shrink while its items convert (that can run Python code).
    Value sequence(nb::handle h, Conversion how, bool tuple) {
        PyObject *o = h.ptr();
        Open open(*this, o, how, "sequences");
        std::vector<Value> items;
        items.reserve(size_t(PySequence_Fast_GET_SIZE(o)));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(o, i));
            items.push_back(convert(item, how));
        }
        return tuple ? Value::tuple(std::move(items)) : Value::list(std::move(items));
    }

    /// An item taken from a dictionary, with the UTF-8 form of its key when that is exact.
    struct Item {
        nb::object key, value;
        const char *utf8 = nullptr;  // owned by `key`
        Py_ssize_t size = 0;
    };

    /// A dictionary. Only texts are keys of a native dictionary: other keys keep the whole
    /// dictionary foreign, or, on the wire, are refused.
    Value mapping(nb::handle h, Conversion how) {
        // The items are taken first, in a pass that runs no Python code: converting a value may run
        // some that changes the dictionary, and the keys taken stay unique whatever it does.
        // Exact texts without lone surrogates have one UTF-8 form each, so when every key is one,
        // the keys stay unique as UTF-8 and are appended without a search; otherwise two keys may
        // meet as one text.
        PyObject *o = h.ptr(), *k, *v;
        Py_ssize_t pos = 0;
        bool texts = true, exact_texts = true, one_to_one = true;
        const size_t n = size_t(PyDict_GET_SIZE(o));
        Item local[8];
        std::vector<Item> heap(n > std::size(local) ? n : 0);
        Item *taken = heap.empty() ? local : heap.data();
        for (size_t i = 0; i < n && PyDict_Next(o, &pos, &k, &v); ++i) {
            Item &item = taken[i];
            item.key = nb::borrow(k);
            item.value = nb::borrow(v);
            exact_texts = exact_texts && PyUnicode_CheckExact(k);
            texts = texts && PyUnicode_Check(k);
            if (one_to_one && exact_texts) {
                item.utf8 = PyUnicode_AsUTF8AndSize(k, &item.size);
                if (!item.utf8) drop_error();
            }
            one_to_one = one_to_one && item.utf8;
        }
        if (how == Conversion::Field && !texts) return foreign(h);
        Open open(*this, o, how, "dictionaries");
        if ((how == Conversion::Value || how == Conversion::Request) && !exact_texts) {
            if (how == Conversion::Request)
                for (Item &item : std::span(taken, n)) check_kept_part(item.value);
            return foreign(h);
        }
        Ref<Dict> d(new Dict());
        d->reserve(n);
        for (Item &item : std::span(taken, n)) {
            if (!PyUnicode_Check(item.key.ptr())) raise(PyExc_TypeError, "dictionary key must be string");
            if (one_to_one) d->append_new(std::string(item.utf8, size_t(item.size)), convert(item.value, how));
            else d->set(text(item.key), convert(item.value, how));
        }
        return Value(std::move(d));
    }

    Value field_other(nb::handle h) {
        List *l = nullptr;
        if (nb::try_cast<List *>(h, l) && l) return Value(Ref<List>(l));
        Dict *d = nullptr;
        if (nb::try_cast<Dict *>(h, d) && d) return Value(Ref<Dict>(d));
        if (PyList_Check(h.ptr())) return sequence(h, Conversion::Field, false);
        if (PyDict_Check(h.ptr())) return mapping(h, Conversion::Field);
        return value_root(h);
    }

    Value value_other(nb::handle h) {
        PyObject *o = h.ptr();
        PyTypeObject *t = Py_TYPE(o);
        ensure_datetime_api();
        if (t == PyDateTimeAPI->DateTimeType && PyDateTime_DATE_GET_FOLD(o) == 0) return datetime(h);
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
        if (nb::try_cast<Element *>(h, e) && e) return element_value(e);
        return foreign(h);
    }

    /// A date-time with its offset; only unnamed fixed offsets are native, other zones keep their
    /// identity as foreign values.
    static Value datetime(nb::handle h) {
        PyObject *o = h.ptr();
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
            d.utcoffset_us =
                (int64_t(PyDateTime_DELTA_GET_DAYS(p)) * 86400 + PyDateTime_DELTA_GET_SECONDS(p)) * 1000000 +
                PyDateTime_DELTA_GET_MICROSECONDS(p);
            nb::object tz = h.attr("tzinfo");
            if (Py_TYPE(tz.ptr()) != Py_TYPE(PyDateTime_TimeZone_UTC) ||
                !nb::repr(tz).equal(nb::repr(nb::steal(PyTimeZone_FromOffset(off.ptr())))))
                return foreign(h);
        }
        return Value(d);
    }

    // --- the wire: what the interpreter's marshaller sends, or its error -----------------------

    Value wire_other(nb::handle h) {
        PyObject *o = h.ptr();
        PyTypeObject *t = Py_TYPE(o);
        if (t == &PyByteArray_Type)
            return Value(Bytes{std::string(PyByteArray_AS_STRING(o), size_t(PyByteArray_GET_SIZE(o)))});
        nb::handle type((PyObject *)t);
        if (type.is(datetime_type())) return wire_datetime(h);
        if (type.is(xmlrpc().attr("DateTime"))) {
            // The wrapper's text is sent as it is by the interpreter; the native request carries the
            // compact form, so any other text is refused rather than changed.
            return wire_datetime(datetime_type().attr("strptime")(h.attr("value"), "%Y%m%dT%H:%M:%S"));
        }
        if (type.is(xmlrpc().attr("Binary"))) {
            nb::bytes data = nb::borrow<nb::bytes>(h.attr("data"));
            return Value(Bytes{std::string(data.c_str(), data.size())});
        }
        // Other objects: a structure of their attributes, unless they have none or derive from a
        // type of their own (a string or dictionary subclass has no XML-RPC form).
        if (!nb::hasattr(h, "__dict__")) cannot_marshal(type);
        for (nb::handle base : type.attr("__mro__"))
            if (is_basic(base)) cannot_marshal(type);
        nb::object attrs = h.attr("__dict__");
        if (!PyDict_Check(attrs.ptr())) cannot_marshal(type);
        return mapping(attrs, Conversion::Wire);
    }

    [[noreturn]] static void cannot_marshal(nb::handle type) {
        raise(PyExc_TypeError, "cannot marshal " + text(type) + " objects");
    }

    /// Whole seconds of the wall clock, as the interpreter writes them (no fraction, no offset).
    static Value wire_datetime(nb::handle h) {
        DateTime d;
        d.year = nb::cast<int>(h.attr("year"));
        d.month = uint8_t(nb::cast<int>(h.attr("month")));
        d.day = uint8_t(nb::cast<int>(h.attr("day")));
        d.hour = uint8_t(nb::cast<int>(h.attr("hour")));
        d.minute = uint8_t(nb::cast<int>(h.attr("minute")));
        d.second = uint8_t(nb::cast<int>(h.attr("second")));
        return Value(d);
    }

    nb::object &xmlrpc() {
        if (!xmlrpc_.is_valid()) xmlrpc_ = nb::module_::import_("xmlrpc.client");
        return xmlrpc_;
    }
    nb::object &datetime_type() {
        if (!datetime_type_.is_valid()) datetime_type_ = nb::module_::import_("datetime").attr("datetime");
        return datetime_type_;
    }
    bool is_basic(nb::handle t) {
        for (PyTypeObject *b : {Py_TYPE(Py_None), &PyBool_Type, &PyLong_Type, &PyFloat_Type, &PyUnicode_Type,
                                &PyBytes_Type, &PyByteArray_Type, &PyTuple_Type, &PyList_Type, &PyDict_Type})
            if (t.ptr() == (PyObject *)b) return true;
        return t.is(datetime_type()) || t.is(xmlrpc().attr("DateTime")) || t.is(xmlrpc().attr("Binary"));
    }
};

/// The one Python object of `o` (an element, or a list or dictionary behind its view): the one it
/// has, else a new one made by the cast. Nothing between the look and the cast runs Python code (the
/// cast allocates, and the collector runs only at the next Python code), so no other object can be
/// made for `o` in between; a caller that ran Python code before (a class loaded) looks only now.
template <class T> nb::object python_object(T *o, nb::rv_policy policy) {
    if (PyObject *self = o->self_py()) return nb::borrow(self);
    return cast_tree_object(o, policy);
}

}  // namespace

Value to_value(nb::handle h, Conversion how) { return Walk().root(h, how); }

nb::object element_object(Held<Element> e) {
    if (!e) return nb::none();
    // First: loading the class runs Python code, which may have made the element's object meanwhile
    // (an import hook that reads it), with a class of its own choice.
    const ChosenClass chosen(e.get());
    return python_object(e.get(), nb::rv_policy::reference);
}

nb::object field_from_value(Value v) {
    switch (v.kind()) {
    case Kind::List:
        if (v.as_list().is_tuple) return from_value(std::move(v));
        return python_object(&v.as_list(), nb::rv_policy::automatic);
    case Kind::Dict: return python_object(&v.as_dict(), nb::rv_policy::automatic);
    case Kind::Element: return element_object(v.as_element());
    default: return from_value(std::move(v));
    }
}

nb::object from_value(Value v) {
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
        RecursionGuard guard(" while converting a value");
        // Indexed and sized at each item, each copied before it converts: converting may run code
        // that changes the list (which `v` holds).
        const List &l = v.as_list();
        nb::list out;
        for (size_t i = 0; i < l.items.size(); ++i) out.append(from_value(l.items[i]));
        if (!l.is_tuple) return out;
        PyObject *t = PyList_AsTuple(out.ptr());
        if (!t) throw nb::python_error();
        return nb::steal(t);
    }
    case Kind::Dict: {
        RecursionGuard guard(" while converting a value");
        const Dict &d = v.as_dict();
        nb::dict out;
        for (size_t i = 0; i < d.items.size(); ++i) {
            nb::object key = text_object(d.items[i].first);
            if (!key.is_valid()) throw nb::python_error();
            Value x = d.items[i].second;
            out[key] = from_value(std::move(x));
        }
        return out;
    }
    case Kind::DateTime: {
        ensure_datetime_api();
        const DateTime &d = v.as_datetime();
        nb::object tz = nb::none();
        if (d.utcoffset_us) {
            int64_t off = *d.utcoffset_us;
            nb::object delta =
                nb::steal(PyDelta_FromDSU(int(off / 86400000000LL), int((off / 1000000) % 86400), int(off % 1000000)));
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
    case Kind::Element: return element_object(v.as_element());
    case Kind::Foreign: return nb::borrow(static_cast<PyForeign &>(v.as_foreign()).object());
    case Kind::Packed:
        // Field reads make a packed child before they hand it out; one that got here is a bug.
        throw std::logic_error("a packed child was handed to Python without being made");
    }
    return nb::none();
}

}  // namespace kiv::py
