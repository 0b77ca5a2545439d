// The views of list and dictionary fields: each is the Python object of its core container, for as
// long as the container lives, and behaves as the interpreter's list or dictionary does.
#include "common/views.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/element_binding.h"
#include "common/release.h"
#include "common/texts.h"

namespace kiv::py {

/// An index or a subscript of a list view, taken as the object it is: its `__index__` is code that
/// may change the list, so the operation runs it itself, where the interpreter's list does (before it
/// reads the length), and its error is the operation's error.
struct IndexArg {
    PyObject *obj;
};
struct KeyArg {
    PyObject *obj;
};

}  // namespace kiv::py

namespace nanobind::detail {

template <class T> struct raw_caster {
    bool from_python(handle src, uint8_t, cleanup_list *) noexcept {
        static_cast<type_caster<T> *>(this)->value.obj = src.ptr();
        return true;
    }
};
template <> struct type_caster<kiv::py::IndexArg> : raw_caster<kiv::py::IndexArg> {
    NB_TYPE_CASTER(kiv::py::IndexArg, const_name("typing.SupportsIndex"))
};
template <> struct type_caster<kiv::py::KeyArg> : raw_caster<kiv::py::KeyArg> {
    NB_TYPE_CASTER(kiv::py::KeyArg, const_name("typing.SupportsIndex | slice"))
};

}  // namespace nanobind::detail

namespace kiv::py {

using namespace nb::literals;

namespace {

// --- lists ----------------------------------------------------------------------------------------

/// After a change of a list other than an append at its end: a cache indexing the list hears of it.
void changed(const List &l) {
    if (l.watched) note_watched_write();
}

/// The lists being sorted on this thread, each with whether code run by the sort (a key, a comparison)
/// changed it.
thread_local std::vector<std::pair<const List *, bool>> t_sorting;

/// Notes that `l` was emptied of what it held: during a sort, as the interpreter's list counts it, a
/// change even when the list is empty again afterwards.
void emptied(const List &l) {
    for (auto &[sorted, changed] : t_sorting)
        if (sorted == &l) changed = true;
}

size_t list_index(const List &l, Py_ssize_t i, const char *fault = "list index out of range") {
    Py_ssize_t n = Py_ssize_t(l.items.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw nb::index_error(fault);
    return size_t(i);
}

/// An index as `list[i]` reads it: through `__index__`, too large for the machine an IndexError.
Py_ssize_t item_index(nb::handle i) {
    Py_ssize_t n = PyNumber_AsSsize_t(i.ptr(), PyExc_IndexError);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

/// An index argument as `list.insert` and `list.pop` read it: through `__index__`, too large for the
/// machine an OverflowError.
Py_ssize_t arg_index(IndexArg i) {
    nb::object n = nb::steal(PyNumber_Index(i.obj));
    if (!n.is_valid()) throw nb::python_error();
    Py_ssize_t v = PyLong_AsSsize_t(n.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

/// A bound of `list.index` as the interpreter reads a slice bound: through `__index__`, clamped to
/// what the machine holds.
Py_ssize_t bound_index(IndexArg i) {
    if (!PyIndex_Check(i.obj)) throw nb::type_error("slice indices must be integers or have an __index__ method");
    Py_ssize_t v = PyNumber_AsSsize_t(i.obj, nullptr);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

/// Whether a subscript is a slice (else an index), told apart as the interpreter's list does.
bool is_slice(KeyArg k) {
    if (PyIndex_Check(k.obj)) return false;
    if (PySlice_Check(k.obj)) return true;
    PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(k.obj)->tp_name);
    throw nb::python_error();
}

/// The items as a new list of the interpreter. Held, indexed and sized at each item: making an
/// item's Python object may run code that changes the list, and the copy then takes what the list
/// holds as it goes on.
nb::list list_copy(const List &list) {
    const Ref<List> l(const_cast<List *>(&list));
    nb::list out;
    for (size_t i = 0; i < l->items.size(); ++i) out.append(field_to_py(Value(l->items[i])));
    return out;
}

/// The values of any iterable, converted as a field takes them, before the list changes: converting
/// may run code that changes it.
std::vector<Value> values_of(nb::handle xs) {
    std::vector<Value> out;
    for (nb::handle x : xs) out.push_back(py_to_field(x));
    return out;
}

/// `extend` of the interpreter's list: a list, a tuple or the list itself is taken whole first; any
/// other iterable is appended item by item as it yields (its code may change the list meanwhile).
void extend(List &list, nb::handle xs) {
    Ref<List> l(&list);
    List *same = nullptr;
    if (PyList_CheckExact(xs.ptr()) || PyTuple_CheckExact(xs.ptr()) ||
        (nb::try_cast<List *>(xs, same) && same == l.get())) {
        std::vector<Value> add = values_of(xs);
        for (Value &x : add) l->items.push_back(std::move(x));
        return;
    }
    nb::object it = nb::steal(PyObject_GetIter(xs.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *x = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(x);
        l->items.push_back(py_to_field(item));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

/// The list of `o` as the interpreter's list operations accept it: a list or a view.
nb::object as_list(nb::handle o) {
    if (PyList_Check(o.ptr())) return nb::borrow(o);
    List *l = nullptr;
    if (nb::try_cast<List *>(o, l) && l) return list_copy(*l);
    return nb::object();
}

/// Position of the first item in [from, to) that equals `x`, or `npos`. As the interpreter's list
/// compares: each item as the list holds it at that moment, and a comparison that changes the list
/// leaves the walk to go on with what it then holds.
constexpr size_t npos = size_t(-1);
size_t find_equal(const Ref<List> &l, nb::handle x, size_t from = 0, size_t to = npos) {
    for (size_t i = from; i < std::min(to, l->items.size()); ++i) {
        nb::object item = field_to_py(Value(l->items[i]));
        if (item.is(x) || item.equal(x)) return i;
    }
    return npos;
}

/// A slice's bounds over list `l`, whose length is read once the bounds' `__index__` have run: they
/// may change the list.
struct SliceBounds {
    Py_ssize_t start, stop, step, length;
};
SliceBounds bounds(nb::handle s, const List &l) {
    SliceBounds b{};
    if (PySlice_Unpack(s.ptr(), &b.start, &b.stop, &b.step) < 0) throw nb::python_error();
    b.length = PySlice_AdjustIndices(Py_ssize_t(l.items.size()), &b.start, &b.stop, b.step);
    return b;
}

/// The items of a slice of `l`: its bounds run first, and the items are taken (held) before any is
/// made a Python object, which may run code that changes the list.
nb::list get_slice(const List &list, nb::handle s) {
    const Ref<List> l(const_cast<List *>(&list));
    const SliceBounds b = bounds(s, *l);
    std::vector<Value> items;
    items.reserve(size_t(b.length));
    for (Py_ssize_t k = 0; k < b.length; ++k) items.push_back(l->items[size_t(b.start + k * b.step)]);
    nb::list out;
    for (Value &v : items) out.append(field_to_py(std::move(v)));
    return out;
}

/// Clamps a position of `index` as the interpreter's list does.
size_t clamp(Py_ssize_t i, size_t n) {
    if (i < 0) i = std::max<Py_ssize_t>(0, i + Py_ssize_t(n));
    return std::min(size_t(i), n);
}

void set_slice(List &list, nb::handle s, nb::handle xs) {
    Ref<List> l(&list);
    std::vector<Value> add = values_of(xs);
    const SliceBounds b = bounds(s, *l);
    std::vector<Value> gone;  // released when the operation is over
    if (b.step == 1) {
        const size_t from = size_t(b.start), to = std::max(size_t(b.start), size_t(b.stop));
        for (size_t i = from; i < to; ++i) gone.push_back(std::move(l->items[i]));
        l->items.erase(l->items.begin() + std::ptrdiff_t(from), l->items.begin() + std::ptrdiff_t(to));
        l->items.insert(l->items.begin() + std::ptrdiff_t(from), std::make_move_iterator(add.begin()),
                        std::make_move_iterator(add.end()));
    } else {
        if (Py_ssize_t(add.size()) != b.length) {
            PyErr_Format(PyExc_ValueError, "attempt to assign sequence of size %zd to extended slice of size %zd",
                         Py_ssize_t(add.size()), b.length);
            throw nb::python_error();
        }
        for (Py_ssize_t k = 0; k < b.length; ++k) {
            Value &slot = l->items[size_t(b.start + k * b.step)];
            gone.push_back(std::exchange(slot, std::move(add[size_t(k)])));
        }
    }
    changed(*l);
}

/// A new reference from an API call, or its error raised.
nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

void del_slice(List &l, nb::handle s) {
    const SliceBounds b = bounds(s, l);
    if (b.length == 0) return;
    std::vector<bool> drop(l.items.size(), false);
    for (Py_ssize_t k = 0; k < b.length; ++k) drop[size_t(b.start + k * b.step)] = true;
    std::vector<Value> kept, gone;
    for (size_t i = 0; i < l.items.size(); ++i) (drop[i] ? gone : kept).push_back(std::move(l.items[i]));
    l.items = std::move(kept);
    if (l.items.empty()) emptied(l);
    changed(l);
}

/// Sorts as the interpreter's list does: while the sort runs the list is empty, and a list changed
/// meanwhile (by a key or a comparison) gets its sorted items back and the sort fails. The items go
/// back as the values they were, found by the identity of their Python objects: nothing is converted
/// back, so nothing can fail to convert and no item is lost.
void sort(List &list, nb::handle key, bool reverse) {
    Ref<List> l(&list);
    nb::list work;
    std::unordered_map<PyObject *, Value> values;  // keyed by objects that `work` holds
    {
        std::vector<Value> items = l->take_all();
        values.reserve(items.size());
        for (Value &v : items) {
            nb::object x = field_to_py(v);
            work.append(x);
            values.emplace(x.ptr(), std::move(v));
        }
    }
    changed(*l);
    nb::dict kw;
    kw["key"] = key;
    kw["reverse"] = nb::bool_(reverse);
    t_sorting.emplace_back(l.get(), false);
    PyObject *r = PyObject_Call(work.attr("sort").ptr(), nb::tuple().ptr(), kw.ptr());
    const bool modified = t_sorting.back().second || l->items.capacity() != 0;
    t_sorting.pop_back();
    std::optional<nb::python_error> failed;
    if (r) Py_DECREF(r);
    else failed.emplace();  // taken before the items go back, which must not disturb it
    std::vector<Value> sorted, gone = l->take_all();
    sorted.reserve(values.size());
    for (nb::handle x : work) sorted.push_back(values.at(x.ptr()));
    l->items = std::move(sorted);
    if (failed) throw std::move(*failed);
    if (modified) throw nb::value_error("list modified during sort");
}

/// `l * n` as a vector of values.
std::vector<Value> repeated(const List &l, Py_ssize_t n) {
    std::vector<Value> out;
    if (n <= 0 || l.items.empty()) return out;
    if (l.items.size() > out.max_size() / size_t(n)) {
        PyErr_NoMemory();
        throw nb::python_error();
    }
    out.reserve(l.items.size() * size_t(n));
    for (Py_ssize_t k = 0; k < n; ++k) out.insert(out.end(), l.items.begin(), l.items.end());
    return out;
}

/// A repeat count as `list * n` reads it, before the length: through `__index__`, too large for the
/// machine an OverflowError; nothing for an operand that is no count (it may know how to multiply).
std::optional<Py_ssize_t> count_of(IndexArg count) {
    if (!PyIndex_Check(count.obj)) return std::nullopt;
    Py_ssize_t n = PyNumber_AsSsize_t(count.obj, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

nb::object times(const List &l, IndexArg count) {
    const std::optional<Py_ssize_t> n = count_of(count);
    if (!n) return nb::borrow(Py_NotImplemented);
    return checked(PyNumber_Multiply(list_copy(l).ptr(), nb::int_(*n).ptr()));
}

/// One side of a comparison of lists: a list of the interpreter or a view's container, read as it is
/// at each step.
struct Side {
    nb::object list;
    Ref<List> view;

    static std::optional<Side> of(nb::handle o) {
        if (PyList_Check(o.ptr())) return Side{nb::borrow(o), {}};
        List *l = nullptr;
        if (nb::try_cast<List *>(o, l) && l) return Side{{}, Ref<List>(l)};
        return std::nullopt;
    }
    Py_ssize_t size() const { return view ? Py_ssize_t(view->items.size()) : PyList_GET_SIZE(list.ptr()); }
    /// Item `i`, or nothing when the side has no such item any more: making the other side's item
    /// may have run code that changed this one.
    nb::object item(Py_ssize_t i) const {
        if (i >= size()) return nb::object();
        return view ? field_to_py(view->items[size_t(i)]) : nb::borrow(PyList_GET_ITEM(list.ptr(), i));
    }
};

/// Compares as the interpreter's list does: item by item while both sides still have one (a
/// comparison may change either), then by length or by the first items that differ.
nb::object compare(const List &l, nb::handle other, int op) {
    std::optional<Side> w = Side::of(other);
    if (!w) return nb::borrow(Py_NotImplemented);
    const Side v{{}, Ref<List>(const_cast<List *>(&l))};
    auto sizes = [&] { return checked(PyObject_RichCompare(nb::int_(v.size()).ptr(), nb::int_(w->size()).ptr(), op)); };
    if (w->view.get() == &l) return sizes();  // each item is itself, which a list compares as equal
    if ((op == Py_EQ || op == Py_NE) && v.size() != w->size()) return nb::bool_(op == Py_NE);
    Py_ssize_t i = 0;
    for (; i < v.size() && i < w->size(); ++i) {
        nb::object a = v.item(i), b = w->item(i);
        if (!a.is_valid() || !b.is_valid()) break;
        if (a.is(b)) continue;
        int k = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (k < 0) throw nb::python_error();
        if (!k) break;
    }
    if (i >= v.size() || i >= w->size()) return sizes();
    if (op == Py_EQ) return nb::bool_(false);
    if (op == Py_NE) return nb::bool_(true);
    nb::object a = v.item(i), b = w->item(i);
    if (!a.is_valid() || !b.is_valid()) return sizes();
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

/// An iterator over a list as the interpreter's list iterator goes: by position, seeing the list as
/// it is at each step.
struct ListIterator {
    Ref<List> list;
    Py_ssize_t index = 0;
    bool reversed = false;
};

nb::object iterate(ListIterator &it) {
    if (it.list && it.index >= 0 && size_t(it.index) < it.list->items.size()) {
        Value item = it.list->items[size_t(it.index)];
        it.index += it.reversed ? -1 : 1;
        return field_to_py(item);
    }
    it.list.reset();
    throw nb::stop_iteration();
}

// --- dictionaries ---------------------------------------------------------------------------------

std::string key_text(nb::handle k) {
    if (!PyUnicode_Check(k.ptr())) throw nb::type_error("keys of an element's dictionary field are texts");
    return text(k);
}

[[noreturn]] void key_error(nb::handle k) {
    PyErr_SetObject(PyExc_KeyError, k.ptr());
    throw nb::python_error();
}

/// As `list_copy`: held, indexed and sized at each entry.
nb::dict dict_copy(const Dict &dict) {
    const Ref<Dict> d(const_cast<Dict *>(&dict));
    nb::dict out;
    for (size_t i = 0; i < d->items.size(); ++i) {
        Value x = d->items[i].second;
        nb::str key(d->items[i].first.data(), d->items[i].first.size());
        out[key] = field_to_py(x);
    }
    return out;
}

/// `d == other` as the interpreter's dictionary answers it: the sizes, then each entry of `d` as it
/// holds it at that step (a comparison may change either side) against the same key of `other`.
/// NotImplemented unless `other` is a dictionary or a view.
nb::object dict_equal(const Dict &dict, nb::handle other) {
    const Ref<Dict> d(const_cast<Dict *>(&dict));
    Dict *od = nullptr;
    Ref<Dict> o;
    if (nb::try_cast<Dict *>(other, od) && od) o = Ref<Dict>(od);
    if (o.get() == d.get()) return nb::bool_(true);  // each value is itself, which compares equal
    if (!o && !PyDict_Check(other.ptr())) return nb::borrow(Py_NotImplemented);
    auto other_size = [&] { return o ? o->size() : size_t(PyDict_GET_SIZE(other.ptr())); };
    if (d->size() != other_size()) return nb::bool_(false);
    DictCursor walk;
    for (size_t i = walk.next(*d); i < d->size(); i = walk.next(*d)) {
        const std::string key = d->items[i].first.str();
        Value mine = d->items[i].second;
        walk.took(*d, i);
        nb::object k = nb::str(key.data(), key.size()), b;
        if (o) {
            const Value *x = o->find(key);
            if (!x) return nb::bool_(false);
            b = field_to_py(*x);
        } else {
            PyObject *x = PyDict_GetItemWithError(other.ptr(), k.ptr());
            if (!x) {
                if (PyErr_Occurred()) throw nb::python_error();
                return nb::bool_(false);
            }
            b = nb::borrow(x);
        }
        nb::object a = field_to_py(std::move(mine));
        int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (!eq) return nb::bool_(false);
    }
    return nb::bool_(true);
}

/// The mapping of `o` as the interpreter's dictionary operators accept it: a dictionary or a view.
nb::object as_dict(nb::handle o) {
    if (PyDict_Check(o.ptr())) return nb::borrow(o);
    Dict *d = nullptr;
    if (nb::try_cast<Dict *>(o, d) && d) return dict_copy(*d);
    return nb::object();
}

/// `update` of the interpreter's dictionary: a mapping (anything with `keys`), else pairs; then the
/// keywords. Every value is converted before the dictionary changes.
void update(Dict &dict, nb::handle other, nb::kwargs kw) {
    Ref<Dict> d(&dict);
    std::vector<std::pair<std::string, Value>> add;
    if (other.is_valid() && !other.is_none()) {
        if (nb::hasattr(other, "keys")) {
            for (nb::handle k : other.attr("keys")()) add.emplace_back(key_text(k), py_to_field(other[k]));
        } else {
            for (nb::handle kv : other) {
                nb::object pair = nb::steal(PySequence_Fast(kv.ptr(), "cannot convert dictionary update sequence"));
                if (!pair.is_valid()) throw nb::python_error();
                if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) {
                    PyErr_Format(PyExc_ValueError, "dictionary update sequence element has length %zd; 2 is required",
                                 PySequence_Fast_GET_SIZE(pair.ptr()));
                    throw nb::python_error();
                }
                add.emplace_back(key_text(PySequence_Fast_GET_ITEM(pair.ptr(), 0)),
                                 py_to_field(PySequence_Fast_GET_ITEM(pair.ptr(), 1)));
            }
        }
    }
    for (auto [k, v] : kw) add.emplace_back(key_text(k), py_to_field(v));
    std::vector<Value> gone;
    for (auto &[k, v] : add) {
        if (Value *cur = d->find(k)) gone.push_back(std::exchange(*cur, std::move(v)));
        else d->set(k, std::move(v));
    }
}

/// An iterator over a dictionary's keys as the interpreter's goes: one that sees the dictionary
/// change size fails.
struct DictIterator {
    Ref<Dict> dict;
    size_t next = 0, size = 0;
    bool reversed = false;
};

nb::object iterate(DictIterator &it) {
    if (!it.dict) throw nb::stop_iteration();
    if (it.dict->size() != it.size) {
        it.size = size_t(-1);  // stays failed, as the interpreter's iterator does
        throw nb::builtin_exception(nb::exception_type::runtime_error, "dictionary changed size during iteration");
    }
    if (it.next >= it.size) {
        it.dict.reset();
        throw nb::stop_iteration();
    }
    const size_t i = it.reversed ? it.size - 1 - it.next : it.next;
    ++it.next;
    const auto &k = it.dict->items[i].first;
    return nb::str(k.data(), k.size());
}

// --- iterators and the collector -------------------------------------------------------------------

/// An iterator holds its container, which has a view (it was made from one): each count of the
/// container is then a reference to the view, which the collector is told of, and which clearing drops.
template <class It, auto Held> int iterator_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    const auto &held = nb::inst_ptr<It>(self)->*Held;
    if (held && held->self_py()) Py_VISIT(held->self_py());
    return 0;
}

template <class It, auto Held> int iterator_clear(PyObject *self) {
    NativeOp op;
    if (nb::inst_ready(self)) (nb::inst_ptr<It>(self)->*Held).reset();
    return 0;
}

PyType_Slot list_iterator_slots[] = {
    {Py_tp_traverse, (void *)iterator_traverse<ListIterator, &ListIterator::list>},
    {Py_tp_clear, (void *)guarded_clear<iterator_clear<ListIterator, &ListIterator::list>>},
    {0, nullptr},
};
PyType_Slot dict_iterator_slots[] = {
    {Py_tp_traverse, (void *)iterator_traverse<DictIterator, &DictIterator::dict>},
    {Py_tp_clear, (void *)guarded_clear<iterator_clear<DictIterator, &DictIterator::dict>>},
    {0, nullptr},
};

}  // namespace

void bind_views(nb::module_ &m) {
    class_<ListIterator>(m, "_FieldListIterator", nb::type_slots(list_iterator_slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](ListIterator &it) { return iterate(it); });
    class_<DictIterator>(m, "_FieldDictIterator", nb::type_slots(dict_iterator_slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](DictIterator &it) { return iterate(it); });

    py::class_<List> list(m, "_FieldList", "A list field of an element; changes reach the element.",
                          nb::intrusive_ptr<List>([](List *o, PyObject *po) noexcept { wrap_core_made(o, po); }),
                          nb::type_slots(field_list_gc_slots));
    take_core_made_dealloc<List>(list);
    list.def("__len__", [](const List &l) { return l.items.size(); })
        .def("__getitem__",
             [](const List &l, KeyArg k) -> nb::object {
                 if (is_slice(k)) return get_slice(l, k.obj);
                 const Py_ssize_t i = item_index(k.obj);
                 return field_to_py(l.items[list_index(l, i)]);
             })
        .def(
            "__setitem__",
            [](List &l, KeyArg k, nb::handle x) {
                if (is_slice(k)) return set_slice(l, k.obj, x);
                const Py_ssize_t i = item_index(k.obj);
                Value item = py_to_field(x);  // before the length: converting may run code that changes the list
                std::swap(l.items[list_index(l, i, "list assignment index out of range")], item);
                changed(l);
            },
            "index"_a, "value"_a.none())
        .def("__delitem__",
             [](List &l, KeyArg k) {
                 if (is_slice(k)) return del_slice(l, k.obj);
                 Value gone = l.take(list_index(l, item_index(k.obj), "list assignment index out of range"));
                 changed(l);
             })
        .def("__iter__", [](List &l) { return ListIterator{Ref<List>(&l)}; })
        .def("__reversed__",
             [](List &l) {
                 return ListIterator{Ref<List>(&l), Py_ssize_t(l.items.size()) - 1, true};
             })
        .def(
            "__contains__",
            [](const List &l, nb::handle x) { return find_equal(Ref<List>(const_cast<List *>(&l)), x) != npos; },
            "value"_a.none())
        .def(
            "__eq__", [](const List &l, nb::handle o) { return compare(l, o, Py_EQ); }, "other"_a.none())
        .def(
            "__ne__", [](const List &l, nb::handle o) { return compare(l, o, Py_NE); }, "other"_a.none())
        .def(
            "__lt__", [](const List &l, nb::handle o) { return compare(l, o, Py_LT); }, "other"_a.none())
        .def(
            "__le__", [](const List &l, nb::handle o) { return compare(l, o, Py_LE); }, "other"_a.none())
        .def(
            "__gt__", [](const List &l, nb::handle o) { return compare(l, o, Py_GT); }, "other"_a.none())
        .def(
            "__ge__", [](const List &l, nb::handle o) { return compare(l, o, Py_GE); }, "other"_a.none())
        .def("__repr__", [](const List &l) { return Value(Ref<List>(const_cast<List *>(&l))).repr(); })
        .def("__add__",
             [](const List &l, nb::handle o) -> nb::object {
                 nb::object other = as_list(o);
                 if (!other.is_valid()) return nb::borrow(Py_NotImplemented);
                 return checked(PyNumber_Add(list_copy(l).ptr(), other.ptr()));
             })
        .def("__radd__",
             [](const List &l, nb::handle o) -> nb::object {
                 nb::object other = as_list(o);
                 if (!other.is_valid()) return nb::borrow(Py_NotImplemented);
                 return checked(PyNumber_Add(other.ptr(), list_copy(l).ptr()));
             })
        .def("__mul__", &times)
        .def("__rmul__", &times)
        .def("__iadd__",
             [](nb::handle self, nb::handle xs) {
                 extend(nb::cast<List &>(self), xs);
                 return nb::borrow(self);
             })
        .def("__imul__",
             [](nb::handle self, IndexArg count) -> nb::object {
                 const std::optional<Py_ssize_t> n = count_of(count);
                 if (!n) return nb::borrow(Py_NotImplemented);
                 List &l = nb::cast<List &>(self);
                 std::vector<Value> gone = std::exchange(l.items, repeated(l, *n));
                 changed(l);
                 return nb::borrow(self);
             })
        .def(
            "append", [](List &l, nb::handle x) { l.items.push_back(py_to_field(x)); }, "object"_a.none())
        .def("extend", &extend, "iterable"_a)
        .def(
            "insert",
            [](List &l, IndexArg index, nb::handle x) {
                const Py_ssize_t i = arg_index(index);
                Value item = py_to_field(x);  // before the length: converting may run code that changes the list
                l.items.insert(l.items.begin() + std::ptrdiff_t(clamp(i, l.items.size())), std::move(item));
                changed(l);
            },
            "index"_a, "object"_a.none())
        .def(
            "pop",
            [](List &l, IndexArg index) {
                const Py_ssize_t i = arg_index(index);
                if (l.items.empty()) throw nb::index_error("pop from empty list");
                if (i < -Py_ssize_t(l.items.size()) || i >= Py_ssize_t(l.items.size()))
                    throw nb::index_error("pop index out of range");
                Value item = l.take(list_index(l, i));
                changed(l);
                return field_to_py(item);
            },
            "index"_a = -1)
        .def(
            "remove",
            [](List &list, nb::handle x) {
                Ref<List> l(&list);
                size_t i = find_equal(l, x);
                if (i == npos) throw nb::value_error("list.remove(x): x not in list");
                // The place found, if the comparison left the list that long (as the interpreter's).
                if (i < l->items.size()) {
                    Value gone = l->take(i);
                    changed(*l);
                }
            },
            "value"_a.none())
        .def(
            "index",
            // Its arguments taken as a list's `index` takes them, so that a bound's `__index__` runs
            // before the next bound is refused, and every refusal reads as the list's.
            [](const List &l, nb::args args, nb::kwargs kw) {
                if (kw.size()) throw nb::type_error("list.index() takes no keyword arguments");
                if (args.size() < 1 || args.size() > 3) {
                    PyErr_Format(PyExc_TypeError, "index expected %s %d argument%s, got %zd",
                                 args.size() ? "at most" : "at least", args.size() ? 3 : 1, args.size() ? "s" : "",
                                 Py_ssize_t(args.size()));
                    throw nb::python_error();
                }
                nb::handle x = args[0];
                const Py_ssize_t start = args.size() > 1 ? bound_index({args[1].ptr()}) : 0;
                const Py_ssize_t stop = args.size() > 2 ? bound_index({args[2].ptr()}) : PY_SSIZE_T_MAX;
                const size_t n = l.items.size();
                // The end is not bound to today's length: the walk re-reads it at each item, as a list's.
                const size_t to = stop < 0 ? clamp(stop, n) : size_t(stop);
                size_t i = find_equal(Ref<List>(const_cast<List *>(&l)), x, clamp(start, n), to);
                if (i == npos) {
                    PyErr_Format(PyExc_ValueError, "%R is not in list", x.ptr());
                    throw nb::python_error();
                }
                return i;
            },
            nb::sig("def index(self, value: object | None, start: typing.SupportsIndex = 0, "
                    "stop: typing.SupportsIndex = 9223372036854775807, /) -> int"))
        .def(
            "count",
            [](const List &list, nb::handle x) {
                const Ref<List> l(const_cast<List *>(&list));
                size_t n = 0;
                for (size_t i = find_equal(l, x); i != npos; i = find_equal(l, x, i + 1)) ++n;
                return n;
            },
            "value"_a.none())
        .def("clear",
             [](List &l) {
                 std::vector<Value> gone = l.take_all();
                 if (gone.capacity()) emptied(l);
                 changed(l);
             })
        .def("copy", [](const List &l) { return list_copy(l); })
        .def("reverse",
             [](List &l) {
                 std::reverse(l.items.begin(), l.items.end());
                 changed(l);
             })
        .def("sort", &sort, nb::kw_only(), "key"_a.none() = nb::none(), "reverse"_a = false);

    py::class_<Dict> dict(m, "_FieldDict", "A dictionary field of an element; changes reach the element.",
                          nb::intrusive_ptr<Dict>([](Dict *o, PyObject *po) noexcept { wrap_core_made(o, po); }),
                          nb::type_slots(field_dict_gc_slots));
    take_core_made_dealloc<Dict>(dict);
    nb::object abc = nb::module_::import_("collections.abc");
    nb::object keys_view = abc.attr("KeysView"), values_view = abc.attr("ValuesView"),
               items_view = abc.attr("ItemsView");
    dict.def("__len__", [](const Dict &d) { return d.size(); })
        .def(
            "__getitem__",
            [](const Dict &d, nb::handle k) {
                const Value *x = PyUnicode_Check(k.ptr()) ? d.find(text(k)) : nullptr;
                if (!x) key_error(k);
                return field_to_py(*x);
            },
            "key"_a.none())
        .def(
            "__setitem__",
            [](Dict &d, nb::handle k, nb::handle x) {
                std::string key = key_text(k);
                Value v = py_to_field(x);
                if (Value *cur = d.find(key)) std::swap(*cur, v);
                else d.set(key, std::move(v));
            },
            "key"_a.none(), "value"_a.none())
        .def(
            "__delitem__",
            [](Dict &d, nb::handle k) {
                if (!PyUnicode_Check(k.ptr()) || !d.erase(text(k))) key_error(k);
            },
            "key"_a.none())
        .def(
            "__contains__", [](const Dict &d, nb::handle k) { return PyUnicode_Check(k.ptr()) && d.contains(text(k)); },
            "key"_a.none())
        .def("__iter__",
             [](Dict &d) {
                 return DictIterator{Ref<Dict>(&d), 0, d.size()};
             })
        .def("__reversed__",
             [](Dict &d) {
                 return DictIterator{Ref<Dict>(&d), 0, d.size(), true};
             })
        .def("keys", [keys_view](nb::handle self) { return keys_view(self); })
        .def("values", [values_view](nb::handle self) { return values_view(self); })
        .def("items", [items_view](nb::handle self) { return items_view(self); })
        .def(
            "get",
            [](const Dict &d, nb::handle k, nb::handle dflt) -> nb::object {
                const Value *x = PyUnicode_Check(k.ptr()) ? d.find(text(k)) : nullptr;
                return x ? field_to_py(*x) : nb::borrow(dflt);
            },
            "key"_a.none(), "default"_a.none() = nb::none())
        .def(
            "pop",
            [](Dict &d, nb::handle k, nb::args dflt) -> nb::object {
                if (dflt.size() > 1) throw nb::type_error("pop expected at most 2 arguments");
                Value *x = PyUnicode_Check(k.ptr()) ? d.find(text(k)) : nullptr;
                if (!x) {
                    if (dflt.size() == 1) return nb::borrow(dflt[0]);
                    key_error(k);
                }
                Value gone = std::move(*x);
                d.erase(text(k));
                return field_to_py(gone);
            },
            "key"_a.none(), "default"_a)
        .def("popitem",
             [](Dict &d) {
                 if (d.size() == 0) throw nb::key_error("popitem(): dictionary is empty");
                 std::string key(d.items.back().first);
                 Value gone = d.items.back().second;
                 d.erase(key);
                 return nb::make_tuple(nb::str(key.data(), key.size()), field_to_py(gone));
             })
        .def(
            "setdefault",
            [](Dict &d, nb::handle k, nb::handle dflt) -> nb::object {
                std::string key = key_text(k);
                if (const Value *x = d.find(key)) return field_to_py(*x);
                Value v = py_to_field(dflt);
                if (!d.find(key)) d.set(key, std::move(v));  // converting may have run code that set it
                return field_to_py(*d.find(key));
            },
            "key"_a.none(), "default"_a.none() = nb::none())
        .def("update",
             [](Dict &d, nb::args other, nb::kwargs kw) {
                 if (other.size() > 1) {
                     PyErr_Format(PyExc_TypeError, "update expected at most 1 argument, got %zd",
                                  Py_ssize_t(other.size()));
                     throw nb::python_error();
                 }
                 update(d, other.size() ? other[0] : nb::handle(), kw);
             })
        .def("clear", [](Dict &d) { d.clear(); })
        .def("copy", [](const Dict &d) { return dict_copy(d); })
        .def(
            "__eq__", [](const Dict &d, nb::handle o) { return dict_equal(d, o); }, "other"_a.none())
        .def(
            "__ne__",
            [](const Dict &d, nb::handle o) -> nb::object {
                nb::object eq = dict_equal(d, o);
                return eq.is(Py_NotImplemented) ? eq : nb::bool_(!eq.is(Py_True));
            },
            "other"_a.none())
        .def("__or__",
             [](const Dict &d, nb::handle o) -> nb::object {
                 nb::object other = as_dict(o);
                 if (!other.is_valid()) return nb::borrow(Py_NotImplemented);
                 return checked(PyNumber_Or(dict_copy(d).ptr(), other.ptr()));
             })
        .def("__ror__",
             [](const Dict &d, nb::handle o) -> nb::object {
                 nb::object other = as_dict(o);
                 if (!other.is_valid()) return nb::borrow(Py_NotImplemented);
                 return checked(PyNumber_Or(other.ptr(), dict_copy(d).ptr()));
             })
        .def("__ior__",
             [](nb::handle self, nb::handle o) {
                 update(nb::cast<Dict &>(self), o, nb::kwargs());
                 return nb::borrow(self);
             })
        .def("__repr__", [](const Dict &d) { return Value(Ref<Dict>(const_cast<Dict *>(&d))).repr(); });

    // As the interpreter's list and dictionary: unhashable, and copied or pickled as one (the view
    // shows a field's container, which has no life of its own to copy). The items are handed over
    // after the new list or dictionary exists, so that one that holds itself copies.
    nb::setattr(list, "__hash__", nb::none());
    nb::setattr(dict, "__hash__", nb::none());
    list.def("__reduce__", [](const List &l) {
        return nb::make_tuple(nb::handle((PyObject *)&PyList_Type), nb::tuple(), nb::none(), nb::iter(list_copy(l)));
    });
    dict.def("__reduce__", [](const Dict &d) {
        return nb::make_tuple(nb::handle((PyObject *)&PyDict_Type), nb::tuple(), nb::none(), nb::none(),
                              nb::iter(dict_copy(d).attr("items")()));
    });
    abc.attr("MutableSequence").attr("register")(list);
    abc.attr("MutableMapping").attr("register")(dict);
}

}  // namespace kiv::py
