// tavrin.kivreport.toplevel.kivreportelement: the element base class, with its fields as attributes.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/common.h"
#include "common/element_binding.h"
#include "common/xmltree.h"
#include "element/element.h"
#include "errors/pytexts.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;
using kiv::py::DictView;
using kiv::py::ListView;

namespace {

Element &self_of(nb::handle h) { return *nb::inst_ptr<Element>(h); }

/// Runs `f` as the bound operation `name` of `e` (see DirectCall).
template <class F> auto direct(Element &e, const char *name, F f) {
    py::DirectCall call(&e, name);
    return f();
}

/// The element of `self` for a change of its fields, made first when its `__init__` has not run.
/// An instance that has none and whose class cannot make one without arguments (made through
/// `__new__` alone) is refused: writing into its storage would corrupt memory.
Element &built_self(nb::handle self) {
    if (!nb::inst_state(self).first) {
        py::ensure_built(self);
        if (!nb::inst_state(self).first) {
            std::string cls = py::text(nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__"));
            throw nb::type_error(("'" + cls + "' object is not built yet: its __init__ has not run").c_str());
        }
    }
    return self_of(self);
}

nb::object read_attr(nb::handle self, nb::handle name) {
    if (nb::inst_state(self).first && PyUnicode_Check(name.ptr())) {
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
        if (!p) throw nb::python_error();
        if (auto s = find_sym(std::string_view(p, size_t(n)))) {
            Element &e = self_of(self);
            if (*s == sym::parent) {
                if (e.parent_assigned()) {
                    Element *parent = e.get_parent();
                    return parent ? nb::cast(parent) : nb::none();
                }
            } else if (const Value *v = std::as_const(e).own(*s)) {  // a read: nothing is stored for it
                return *s == sym::logging ? py::logging_mode_to_py(*v) : py::field_to_py(*v);
            }
        }
    }
    PyObject *r = PyObject_GenericGetAttr(self.ptr(), name.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool is_data_descriptor(nb::handle self, nb::handle name) {
    nb::object d = nb::type_lookup(nb::handle((PyObject *)Py_TYPE(self.ptr())), name);
    return d.is_valid() && Py_TYPE(d.ptr())->tp_descr_set;
}

void write_attr(nb::handle self, nb::handle name, nb::handle value) {
    if (is_data_descriptor(self, name)) {
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
        return;
    }
    Element &e = built_self(self);
    Sym s = py::py_sym(name);
    if (s == sym::parent) e.set_parent(py::element_of(value));
    else if (s == sym::logging) e.set(s, py::logging_mode_from_py(value));
    else e.set(s, py::py_to_field(value));
}

void delete_attr(nb::handle self, nb::handle name) {
    if (is_data_descriptor(self, name)) {
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), nullptr) < 0) throw nb::python_error();
        return;
    }
    Sym s = py::py_sym(name);
    if (!built_self(self).erase(s))
        throw nb::attribute_error(pytext::no_attribute(self_of(self).type_as_str(), sym_name(s)).c_str());
}

nb::object children_of(Element &e) {
    if (const Value *c = std::as_const(e).own(sym::children)) return py::field_to_py(*c);
    if (e.class_default(sym::children)) return nb::cast(&e).attr("children");
    nb::dict snapshot;
    // Indexed and sized at each field, each value copied out before its Python object is made:
    // making one may run code that changes the element.
    const Element::Fields &fields = e.own_fields();
    for (size_t i = 0; i < fields.size(); ++i) {
        const Sym s = fields.sym_at(i);
        if (!Element::is_child_field(s)) continue;
        Value v = fields.value_at(i);
        const std::string &n = sym_name(s);
        snapshot[nb::str(n.data(), n.size())] = py::field_to_py(v);
    }
    return snapshot;
}

// --- views of list and dictionary fields ----------------------------------------------------------

size_t list_index(const List &l, Py_ssize_t i) {
    Py_ssize_t n = Py_ssize_t(l.items.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw nb::index_error("list index out of range");
    return size_t(i);
}

nb::list list_copy(const ListView &v) {
    // Held, indexed and sized at each item: making an item's Python object may run code that
    // changes the list, and the copy then takes what the list holds as it goes on.
    const Ref<List> l = v.list;
    nb::list out;
    for (size_t i = 0; i < l->items.size(); ++i) out.append(py::field_to_py(Value(l->items[i])));
    return out;
}

/// After a change of a list other than an append at its end: a cache indexing the list hears of it.
void changed(const List &l) {
    if (l.watched) note_watched_write();
}
void changed(const ListView &v) { changed(*v.list); }

/// Position of the first item at or after `from` that equals `x`, or `npos`. As the interpreter's
/// list compares: each item as the list holds it at that moment, and a comparison that changes the
/// list leaves the walk to go on with what it then holds.
constexpr size_t npos = size_t(-1);
size_t find_equal(const Ref<List> &l, nb::handle x, size_t from = 0) {
    for (size_t i = from; i < l->items.size(); ++i)
        if (py::field_to_py(Value(l->items[i])).equal(x)) return i;
    return npos;
}

void bind_views(nb::module_ &m) {
    nb::class_<ListView>(m, "_FieldList", "A list field of an element; changes reach the element.",
                         nb::type_slots(py::field_list_gc_slots))
        .def("__len__", [](const ListView &v) { return v.list->items.size(); })
        .def("__getitem__",
             [](const ListView &v, Py_ssize_t i) { return py::field_to_py(v.list->items[list_index(*v.list, i)]); })
        .def("__getitem__",
             [](const ListView &v, nb::slice s) -> nb::object {
                 return nb::steal(PyObject_GetItem(list_copy(v).ptr(), s.ptr()));
             })
        .def(
            "__setitem__",
            [](ListView &v, Py_ssize_t i, nb::handle x) {
                Value item = py::py_to_field(x);
                v.list->items[list_index(*v.list, i)] = std::move(item);
                changed(v);
            },
            "index"_a, "value"_a.none())
        .def("__delitem__",
             [](ListView &v, Py_ssize_t i) {
                 Value gone = v.list->take(list_index(*v.list, i));  // dropped once the list is whole
                 changed(v);
             })
        .def("__iter__", [](const ListView &v) { return nb::iter(list_copy(v)); })
        .def(
            "__contains__", [](const ListView &v, nb::handle x) { return find_equal(Ref<List>(v.list), x) != npos; },
            "value"_a.none())
        .def(
            "__eq__",
            [](const ListView &v, nb::handle o) -> nb::object {
                ListView *ov = nullptr;
                if (nb::try_cast<ListView *>(o, ov) && ov)
                    return nb::bool_(v.list.get() == ov->list.get() || list_copy(v).equal(list_copy(*ov)));
                if (!PyList_Check(o.ptr())) return nb::borrow(Py_NotImplemented);
                return nb::bool_(list_copy(v).equal(o));
            },
            "other"_a.none())
        .def("__repr__", [](const ListView &v) { return Value(v.list).repr(); })
        .def(
            "append", [](ListView &v, nb::handle x) { v.list->items.push_back(py::py_to_field(x)); }, "object"_a.none())
        .def(
            "extend",
            [](ListView &v, nb::handle xs) {
                std::vector<Value> add;
                for (nb::handle x : xs) add.push_back(py::py_to_field(x));
                for (auto &x : add) v.list->items.push_back(std::move(x));
            },
            "iterable"_a)
        .def(
            "insert",
            [](ListView &v, Py_ssize_t i, nb::handle x) {
                Value item = py::py_to_field(x);  // first: converting may run code that changes the list
                Py_ssize_t n = Py_ssize_t(v.list->items.size());
                if (i < 0) i = std::max<Py_ssize_t>(0, i + n);
                i = std::min(i, n);
                v.list->items.insert(v.list->items.begin() + i, std::move(item));
                changed(v);
            },
            "index"_a, "object"_a.none())
        .def(
            "pop",
            [](ListView &v, Py_ssize_t i) {
                if (v.list->items.empty()) throw nb::index_error("pop from empty list");
                // Taken out before its Python object is made, which may run code that changes the list.
                Value item = v.list->take(list_index(*v.list, i));
                changed(v);
                return py::field_to_py(item);
            },
            "index"_a = -1)
        .def(
            "remove",
            [](ListView &v, nb::handle x) {
                Ref<List> l = v.list;
                size_t i = find_equal(l, x);
                if (i == npos) throw nb::value_error("list.remove(x): x not in list");
                // The place found, if the comparison left the list that long (as the interpreter's).
                if (i < l->items.size()) {
                    Value gone = l->take(i);  // dropped once the list is whole
                    changed(*l);
                }
            },
            "value"_a.none())
        .def(
            "index",
            [](const ListView &v, nb::handle x) {
                size_t i = find_equal(Ref<List>(v.list), x);
                if (i == npos) {
                    PyErr_Format(PyExc_ValueError, "%R is not in list", x.ptr());
                    throw nb::python_error();
                }
                return i;
            },
            "value"_a.none())
        .def(
            "count",
            [](const ListView &v, nb::handle x) {
                const Ref<List> l = v.list;
                size_t n = 0;
                for (size_t i = find_equal(l, x); i != npos; i = find_equal(l, x, i + 1)) ++n;
                return n;
            },
            "value"_a.none())
        .def("clear",
             [](ListView &v) {
                 std::vector<Value> gone = v.list->take_all();  // dropped once the list is empty
                 changed(v);
             })
        .def("copy", [](const ListView &v) { return list_copy(v); });

    auto dict_copy = [](const DictView &v) {
        // As `list_copy`: held, indexed and sized at each entry.
        const Ref<Dict> d = v.dict;
        nb::dict out;
        for (size_t i = 0; i < d->items.size(); ++i) {
            Value x = d->items[i].second;
            nb::str key(d->items[i].first.data(), d->items[i].first.size());
            out[key] = py::field_to_py(x);
        }
        return out;
    };
    auto key_of = [](nb::handle k) {
        if (!PyUnicode_Check(k.ptr())) throw nb::key_error();
        return py::text(k);
    };
    nb::class_<DictView>(m, "_FieldDict", "A dictionary field of an element; changes reach the element.",
                         nb::type_slots(py::field_dict_gc_slots))
        .def("__len__", [](const DictView &v) { return v.dict->size(); })
        .def(
            "__getitem__",
            [key_of](const DictView &v, nb::handle k) {
                const Value *x = PyUnicode_Check(k.ptr()) ? v.dict->find(key_of(k)) : nullptr;
                if (!x) {
                    PyErr_SetObject(PyExc_KeyError, k.ptr());
                    throw nb::python_error();
                }
                return py::field_to_py(*x);
            },
            "key"_a.none())
        .def(
            "__setitem__",
            [](DictView &v, nb::handle k, nb::handle x) {
                if (!PyUnicode_Check(k.ptr())) throw nb::type_error("keys of an element's dictionary field are texts");
                v.dict->set(py::text(k), py::py_to_field(x));
            },
            "key"_a.none(), "value"_a.none())
        .def(
            "__delitem__",
            [](DictView &v, nb::handle k) {
                if (!PyUnicode_Check(k.ptr()) || !v.dict->erase(py::text(k))) {
                    PyErr_SetObject(PyExc_KeyError, k.ptr());
                    throw nb::python_error();
                }
            },
            "key"_a.none())
        .def(
            "__contains__",
            [](const DictView &v, nb::handle k) { return PyUnicode_Check(k.ptr()) && v.dict->contains(py::text(k)); },
            "key"_a.none())
        .def("__iter__", [dict_copy](const DictView &v) { return nb::iter(dict_copy(v)); })
        .def("keys", [dict_copy](const DictView &v) { return dict_copy(v).keys(); })
        .def("values", [dict_copy](const DictView &v) { return dict_copy(v).values(); })
        .def("items", [dict_copy](const DictView &v) { return dict_copy(v).items(); })
        .def(
            "get",
            [](const DictView &v, nb::handle k, nb::handle dflt) -> nb::object {
                const Value *x = PyUnicode_Check(k.ptr()) ? v.dict->find(py::text(k)) : nullptr;
                return x ? py::field_to_py(*x) : nb::borrow(dflt);
            },
            "key"_a.none(), "default"_a.none() = nb::none())
        .def(
            "pop",
            [](DictView &v, nb::handle k, nb::handle dflt) -> nb::object {
                const Value *x = PyUnicode_Check(k.ptr()) ? v.dict->find(py::text(k)) : nullptr;
                if (!x) return nb::borrow(dflt);
                nb::object r = py::field_to_py(*x);
                v.dict->erase(py::text(k));
                return r;
            },
            "key"_a.none(), "default"_a.none() = nb::none())
        .def(
            "setdefault",
            [](DictView &v, nb::handle k, nb::handle dflt) -> nb::object {
                if (!PyUnicode_Check(k.ptr())) throw nb::type_error("keys of an element's dictionary field are texts");
                std::string key = py::text(k);
                if (const Value *x = v.dict->find(key)) return py::field_to_py(*x);
                v.dict->set(key, py::py_to_field(dflt));
                return py::field_to_py(*v.dict->find(key));
            },
            "key"_a.none(), "default"_a.none() = nb::none())
        .def(
            "update",
            [](DictView &v, nb::handle other) {
                nb::object items = nb::handle((PyObject *)&PyDict_Type)(other).attr("items")();
                for (nb::handle kv : items) {
                    if (!PyUnicode_Check(kv[0].ptr()))
                        throw nb::type_error("keys of an element's dictionary field are texts");
                    v.dict->set(py::text(kv[0]), py::py_to_field(kv[1]));
                }
            },
            "other"_a.none())
        .def("clear", [](DictView &v) { v.dict->clear(); })
        .def("copy", dict_copy)
        .def(
            "__eq__",
            [dict_copy](const DictView &v, nb::handle o) -> nb::object {
                DictView *ov = nullptr;
                if (nb::try_cast<DictView *>(o, ov) && ov) return nb::bool_(dict_copy(v).equal(dict_copy(*ov)));
                if (!PyDict_Check(o.ptr())) return nb::borrow(Py_NotImplemented);
                return nb::bool_(dict_copy(v).equal(o));
            },
            "other"_a.none())
        .def("__repr__", [](const DictView &v) { return Value(v.dict).repr(); });

    nb::module_ abc = nb::module_::import_("collections.abc");
    abc.attr("MutableSequence").attr("register")(m.attr("_FieldList"));
    abc.attr("MutableMapping").attr("register")(m.attr("_FieldDict"));
}

}  // namespace

NB_MODULE(kivreportelement, m) {
    py::init_common();
    nb::intrusive_init(
        [](PyObject *o) noexcept {
            nb::gil_scoped_acquire guard;
            Py_INCREF(o);
        },
        [](PyObject *o) noexcept {
            nb::gil_scoped_acquire guard;
            Py_DECREF(o);
        });
    // What the element operations rest on must be there when the class is.
    nb::module_::import_("tavrin.utils.utils").attr("get_time");
    nb::module_::import_("tavrin.kivreport").attr("LoggingMode");
    nb::module_::import_("tavrin.kivreport.utils");
    nb::module_::import_("xml.etree.ElementTree");

    bind_views(m);
    py::install_cycle_collection();

    auto cls = nb::class_<Element, py::PyElement<Element>>(
        m, "KivReportElement",
        nb::intrusive_ptr<Element>([](Element *o, PyObject *po) noexcept { py::wrap_core_made(o, po); }),
        nb::type_slots(py::element_gc_slots), std::string(Element::spec.doc).c_str());
    py::finish_class(cls, Element::spec);
    py::register_unbuilt(cls, &py::make_unbuilt<Element>);

    // Each operation runs as bound when Python called it (the class's own, or the base's through
    // super()), and the element's replacements where the core calls it.
    // Any arguments at all are refused with the interpreter's own text for a class that takes none.
    cls.def(
           "__init__",
           [](nb::handle self, nb::args args, nb::kwargs kw) {
               if (args.size() || kw.size()) throw nb::type_error("KivReportElement() takes no arguments");
               py::construct_element<Element>(self);
           },
           nb::sig("def __init__(self) -> None"))
        .def("__getattribute__", &read_attr, "name"_a)
        .def("__setattr__", &write_attr, "name"_a, "value"_a.none())
        .def("__delattr__", &delete_attr, "name"_a)
        .def("get_tag", [](Element &e) { return direct(e, "get_tag", [&] { return py::field_to_py(e.get_tag()); }); })
        .def("get_attrs",
             [](Element &e) {
                 e.own(sym::attrs);  // Python gets the element's own dictionary, never a shared stand-in
                 return direct(e, "get_attrs", [&] { return py::field_to_py(e.get_attrs()); });
             })
        .def("get_children", [](Element &e) { return children_of(e); })
        .def(
            "set_parent",
            [](Element &e, nb::handle parent) {
                direct(e, "set_parent", [&] { e.set_parent(py::element_of(parent)); });
            },
            "parent"_a.none())
        .def("get_parent",
             [](Element &e) -> nb::object {
                 Element *p = direct(e, "get_parent", [&] { return e.get_parent(); });
                 return p ? nb::cast(p) : nb::none();
             })
        .def(
            "get_unicode_attrs",
            [](Element &e) -> nb::object {
                return direct(e, "get_unicode_attrs", [&]() -> nb::object {
                    Value a = e.get_attrs();
                    std::vector<std::pair<Value, Value>> items;
                    if (a.kind() == Kind::Foreign && a.as_foreign().mapping_items(items)) {
                        // A mapping with keys that are not texts: a copy of its own kind, keys unchanged.
                        nb::object copy = nb::module_::import_("copy").attr("copy")(py::field_to_py(a));
                        for (const auto &[k, v] : items) {
                            std::string t = v.is_text() ? v.as_text() : safe_str(v);
                            copy[py::from_value(k)] = nb::str(t.data(), t.size());
                        }
                        return copy;
                    }
                    xml::Attrs attrs;
                    e.unicode_attrs(attrs);
                    nb::dict out;
                    for (auto &[k, v] : attrs) out[nb::str(k.data(), k.size())] = nb::str(v.data(), v.size());
                    return out;
                });
            },
            nb::sig("def get_unicode_attrs(self) -> dict"))
        .def(
            "generate_dom",
            [](Element &e, nb::handle parent) {
                py::EtSink sink(parent);
                direct(e, "generate_dom", [&] { e.generate_dom(sink); });
            },
            "parent"_a)
        .def(
            "generate_simple_elt_dom",
            [](Element &e, nb::handle parent, nb::handle child) {
                if (!PyUnicode_Check(child.ptr())) throw nb::type_error(pytext::attribute_name_not_text().c_str());
                py::EtSink sink(parent);
                direct(e, "generate_simple_elt_dom", [&] { e.generate_simple_elt_dom(sink, py::py_sym(child)); });
                return sink.last_started();
            },
            "parent"_a, "child"_a)
        .def("_get_type_as_str",
             [](Element &e) { return direct(e, "_get_type_as_str", [&] { return e.type_as_str(); }); })
        .def("ctx_name", [](Element &e) { return direct(e, "ctx_name", [&] { return e.ctx_name(); }); })
        .def("__repr__", [](Element &e) { return direct(e, "__repr__", [&] { return e.repr(); }); })
        .def("start", [](Element &e) { direct(e, "start", [&] { e.start(); }); })
        .def("stop", [](Element &e) { direct(e, "stop", [&] { e.stop(); }); })
        .def("isstarted", [](Element &e) { return direct(e, "isstarted", [&] { return e.isstarted(); }); })
        .def("isstopped", [](Element &e) { return direct(e, "isstopped", [&] { return e.isstopped(); }); })
        .def("get_logging_mode",
             [](Element &e) {
                 return py::logging_mode_to_py(direct(e, "get_logging_mode", [&] { return e.get_logging_mode(); }));
             })
        .def(
            "start_logfile",
            [](Element &e, const std::string &filepath) {
                direct(e, "start_logfile", [&] { e.start_logfile(filepath); });
            },
            "filepath"_a)
        .def("stop_logfile", [](Element &e) { direct(e, "stop_logfile", [&] { e.stop_logfile(); }); })
        .def("get_logfile",
             [](Element &e) { return py::field_to_py(direct(e, "get_logfile", [&] { return e.get_logfile(); })); })
        .def("get_logfilepath",
             [](Element &e) { return direct(e, "get_logfilepath", [&] { return e.get_logfilepath(); }); })
        .def(
            "__lt__",
            [](Element &e, nb::handle other) -> nb::object {
                Element *o = nullptr;
                if (!nb::try_cast<Element *>(other, o) || !o) return nb::borrow(Py_NotImplemented);
                return nb::bool_(direct(e, "__lt__", [&] { return e.less(*o); }));
            },
            "other"_a.none());

    // The element of a subclass with an `__init__` of its own is made, without fields, before that
    // `__init__` runs: it may set fields or call operations before (or without) calling the base's,
    // whose arguments then build the element.
    nb::object ensure = nb::cpp_function([](nb::handle self) { py::ensure_built(self); });
    nb::object wrap = nb::module_::import_("tavrin.kivreport.toplevel._subclass_init").attr("wrap_init");
    nb::object wrap_init = nb::cpp_function([wrap, ensure](nb::handle subcls, nb::kwargs) {
        nb::object d = subcls.attr("__dict__");
        if (!PyMapping_HasKeyString(d.ptr(), "__init__")) return;
        nb::setattr(subcls, "__init__", wrap(d["__init__"], ensure));
    });
    nb::setattr(cls, "__init_subclass__", nb::module_::import_("builtins").attr("classmethod")(wrap_init));
}
