#include "common/element_binding.h"

#include <unordered_map>

namespace kiv::py {

namespace {

std::unordered_map<PyObject *, void (*)(nb::handle)> &default_inits() {
    static auto *m = new std::unordered_map<PyObject *, void (*)(nb::handle)>();
    return *m;
}

}  // namespace

nb::object field_to_py(const Value &v) { return field_from_value(v); }

Value py_to_field(nb::handle h) { return to_value(h, Conversion::Field); }

nb::object logging_mode_to_py(const Value &v) {
    if (v.kind() != Kind::Int) return field_to_py(v);
    nb::object mode = nb::module_::import_("tavrin.kivreport").attr("LoggingMode");
    try {
        return mode(v.as_int());
    } catch (nb::python_error &) {
        return from_value(v);
    }
}

Value logging_mode_from_py(nb::handle h) {
    if (PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr())) return Value(int64_t(PyLong_AsLongLong(h.ptr())));
    return py_to_field(h);
}

Sym py_sym(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) throw nb::type_error("attribute name must be string");
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!p) throw nb::python_error();
    return intern(std::string_view(p, size_t(n)));
}

Element *element_of(nb::handle h) {
    if (h.is_none()) return nullptr;
    Element *e = nullptr;
    if (nb::try_cast<Element *>(h, e)) return e;
    throw nb::type_error("expected a report element or None");
}

const Value *python_class_default(PyObject *self, Sym s, std::deque<std::pair<Sym, Value>> &cache) {
    const std::string &name = sym_name(s);
    nb::str key(name.data(), name.size());
    // The generic lookup skips the instance's own fields (those live in the core) and finds class
    // attributes, properties and the defaults of the bound classes alike.
    PyObject *r = PyObject_GenericGetAttr(self, key.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nullptr;
    }
    nb::object value = nb::steal(r);
    Value v = py_to_field(value);
    for (auto &kv : cache)
        if (kv.first == s) {
            kv.second = std::move(v);
            return &kv.second;
        }
    cache.emplace_back(s, std::move(v));
    return &cache.back().second;
}

std::string python_class_full_name(PyObject *self) {
    nb::handle t((PyObject *)Py_TYPE(self));
    nb::object mod = nb::getattr(t, "__module__", nb::none());
    std::string q = text(t.attr("__qualname__"));
    if (mod.is_none() || !PyUnicode_Check(mod.ptr())) return q;
    return text(mod) + "." + q;
}

void call_python_generate_dom(nb::handle method, xml::Sink &sink) {
    if (auto *et = dynamic_cast<EtSink *>(&sink)) {
        method(et->current());
        return;
    }
    nb::object holder = nb::module_::import_("xml.etree.ElementTree").attr("Element")("_");
    method(holder);
    replay_children(holder, sink);
}

void call_python_simple_elt(nb::handle method, xml::Sink &sink, Sym child) {
    const std::string &n = sym_name(child);
    nb::str name(n.data(), n.size());
    if (auto *et = dynamic_cast<EtSink *>(&sink)) {
        method(et->current(), name);
        return;
    }
    nb::object holder = nb::module_::import_("xml.etree.ElementTree").attr("Element")("_");
    method(holder, name);
    replay_children(holder, sink);
}

void names_from_py(nb::handle names, std::vector<Sym> &out) {
    for (nb::handle n : names) out.push_back(PyUnicode_Check(n.ptr()) ? py_sym(n) : intern(text(n)));
}

void attrs_from_py(nb::handle mapping, xml::Attrs &out) {
    if (mapping.is_none()) return;
    nb::object items = mapping.attr("items")();
    for (nb::handle kv : items) out.emplace_back(text(kv[0]), text(kv[1]));
}

void finish_class(nb::handle cls, const ClassInfo &info) {
    for (const auto &[s, v] : info.defaults) {
        const std::string &n = sym_name(s);
        nb::setattr(cls, n.c_str(), from_value(v));
    }
    nb::setattr(cls, "__module__", nb::str(info.module.c_str()));
}

void register_default_init(nb::handle cls, void (*init)(nb::handle self)) { default_inits()[cls.ptr()] = init; }

/// Builds the core part of `self` with the default constructor of the nearest bound class that
/// has one; for a subclass whose `__init__` does not start with the base's.
KIV_PY_API void ensure_built(nb::handle self) {
    if (nb::inst_state(self).first) return;
    nb::object mro = nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__mro__");
    for (nb::handle t : mro) {
        // Only the nearest bound class decides: a class that needs arguments (registered without a
        // builder) is built by its own `__init__`, which the subclass must call.
        auto it = default_inits().find(t.ptr());
        if (it == default_inits().end()) continue;
        if (it->second) it->second(self);
        return;
    }
}

}  // namespace kiv::py
