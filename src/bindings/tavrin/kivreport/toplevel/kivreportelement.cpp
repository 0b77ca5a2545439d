// tavrin.kivreport.toplevel.kivreportelement: the element base class, with its fields as attributes.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/common.h"
#include "common/element_binding.h"
#include "common/release.h"
#include "common/views.h"
#include "common/xmltree.h"
#include "element/element.h"
#include "errors/pytexts.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;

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
                    Held<Element> parent = e.get_parent();
                    return py::element_object(parent);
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
    if (e.class_default(sym::children)) return py::element_object(&e).attr("children");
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
            py::release_later(o);
        });
    // What the element operations rest on must be there when the class is.
    nb::module_::import_("tavrin.utils.utils").attr("get_time");
    nb::module_::import_("tavrin.kivreport").attr("LoggingMode");
    nb::module_::import_("tavrin.kivreport.utils");
    nb::module_::import_("xml.etree.ElementTree");

    py::bind_views(m);

    auto cls = py::class_<Element, py::PyElement<Element>>(
        m, "KivReportElement",
        nb::intrusive_ptr<Element>([](Element *o, PyObject *po) noexcept { py::wrap_core_made(o, po); }),
        nb::type_slots(py::element_gc_slots), std::string(Element::spec.doc).c_str());
    py::finish_class(cls, Element::spec);
    py::register_unbuilt(cls, &py::make_unbuilt<Element>);

    // Each operation runs as bound when Python called it (the class's own, or the base's through
    // super()), and the element's replacements where the core calls it.
    // Any arguments at all are refused with the interpreter's own text for a class that takes none,
    // which names the class called (a subclass's own name).
    cls.def(
           "__init__",
           [](nb::handle self, nb::args args, nb::kwargs kw) {
               if (args.size() || kw.size()) {
                   nb::object name = nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__");
                   PyErr_Format(PyExc_TypeError, "%S() takes no arguments", name.ptr());
                   throw nb::python_error();
               }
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
                 Held<Element> p = direct(e, "get_parent", [&] { return e.get_parent(); });
                 return py::element_object(p);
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

    // An element's class is the kind of its native object, so assigning `__class__` goes through the
    // element's own check, by whichever door (`object.__setattr__` too) the assignment comes.
    nb::object get_class = kiv::py::function([](nb::handle self) { return nb::borrow(self.type()); }, nb::is_method(),
                                             nb::sig("def __class__(self, /) -> type"));
    nb::object set_class = kiv::py::function([](nb::handle self, nb::handle c) { py::set_element_class(self, c); },
                                             nb::is_method(), nb::sig("def __class__(self, cls: type, /) -> None"));
    nb::object class_prop =
        nb::module_::import_("builtins")
            .attr("property")(get_class, set_class, nb::none(),
                              "The element's class, which changes only between Python subclasses of one bound class.");
    // Into the class's own namespace: assigning it as an attribute of the class would assign the class's class.
    auto *type = (PyTypeObject *)cls.ptr();
    if (PyDict_SetItemString(type->tp_dict, "__class__", class_prop.ptr()) < 0) throw nb::python_error();
    PyType_Modified(type);

    // The element of a subclass with an `__init__` of its own is made, without fields, before that
    // `__init__` runs: it may set fields or call operations before (or without) calling the base's,
    // whose arguments then build the element.
    nb::object ensure = kiv::py::function([](nb::handle self) { py::ensure_built(self); });
    nb::object wrap = nb::module_::import_("tavrin.kivreport.toplevel._subclass_init").attr("wrap_init");
    nb::object wrap_init = kiv::py::function([wrap, ensure](nb::handle subcls, nb::kwargs) {
        nb::object d = subcls.attr("__dict__");
        if (!PyMapping_HasKeyString(d.ptr(), "__init__")) return;
        nb::setattr(subcls, "__init__", wrap(d["__init__"], ensure));
    });
    nb::setattr(cls, "__init_subclass__", nb::module_::import_("builtins").attr("classmethod")(wrap_init));
}
