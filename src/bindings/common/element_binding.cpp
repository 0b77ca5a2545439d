// Binding of element classes: field conversions, Python replacements, and binding from class specs.
#include "common/element_binding.h"

#include <cstring>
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

void call_python_set_args(nb::handle method, const Dict &kw) {
    nb::dict d;
    for (const auto &[k, v] : kw.items) d[nb::str(k.data(), k.size())] = from_value(v);
    PyObject *r = PyObject_Call(method.ptr(), nb::tuple().ptr(), d.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

namespace {
thread_local const Element *g_direct_e = nullptr;
thread_local const char *g_direct_name = nullptr;
}  // namespace

DirectCall::DirectCall(const Element *e, const char *name) : prev_e_(g_direct_e), prev_name_(g_direct_name) {
    g_direct_e = e;
    g_direct_name = name;
}

DirectCall::~DirectCall() {
    g_direct_e = prev_e_;
    g_direct_name = prev_name_;
}

bool DirectCall::take(const Element *e, const char *name) {
    if (g_direct_e != e || !g_direct_name || std::strcmp(g_direct_name, name) != 0) return false;
    g_direct_e = nullptr;  // only the first dispatch: a later call of the same operation is a new one
    g_direct_name = nullptr;
    return true;
}

void names_from_py(nb::handle names, std::vector<Sym> &out) {
    for (nb::handle n : names) out.push_back(PyUnicode_Check(n.ptr()) ? py_sym(n) : intern(text(n)));
}

void attrs_from_py(nb::handle mapping, xml::Attrs &out) {
    if (mapping.is_none()) return;
    nb::object items = mapping.attr("items")();
    for (nb::handle kv : items) out.emplace_back(text(kv[0]), text(kv[1]));
}

void finish_class(nb::handle cls, const ClassSpec &spec) {
    for (const auto &[s, v] : spec.all_defaults) {
        const std::string &n = sym_name(s);
        nb::setattr(cls, n.c_str(), from_value(v));
    }
    nb::setattr(cls, "__module__", nb::str(spec.module.data(), spec.module.size()));
}

void register_default_init(nb::handle cls, void (*init)(nb::handle self)) { default_inits()[cls.ptr()] = init; }

void name_property(nb::handle cls, const char *name) {
    nb::object prop = nb::borrow(PyDict_GetItemString(((PyTypeObject *)cls.ptr())->tp_dict, name));
    if (prop.is_valid()) prop.attr("__set_name__")(cls, name);
}

Dict kwargs_dict(nb::handle kwargs) {
    Value v = py_to_field(kwargs);
    return v.is_dict() ? v.as_dict() : Dict();
}

namespace {

/// Whether constructor parameter `i` of class `c` fills `_logging`, whose value the core keeps as
/// the integer of a `LoggingMode` member.
bool fills_logging(const ClassSpec &c, size_t i) {
    if (c.parameters()[i].target == std::vector<Sym>{sym::logging}) return true;
    for (const FieldInit &f : c.fields)
        if (f.from == FieldInit::From::Param && f.param == i && f.name == sym::logging) return true;
    return false;
}

std::string annotation(const TypeSpec &t) {
    if (t.form != TypeSpec::Form::Single || t.types.size() != 1) return "object";
    switch (t.types[0].tag) {
    case TypeTag::Text: return "str";
    case TypeTag::Int: return "int";
    case TypeTag::Bool: return "bool";
    case TypeTag::Real: return "float";
    case TypeTag::Dict: return "dict";
    case TypeTag::List: return "list";
    default: return "object";
    }
}

std::string parameters(const std::vector<ParamSpec> &params, bool takes_kwargs) {
    std::string out = "self";
    for (const ParamSpec &p : params) {
        out += ", " + p.name + ": " + annotation(p.types);
        if (p.default_value) out += " = " + p.default_value->repr();
    }
    if (takes_kwargs) out += ", **kwargs";
    return out;
}

}  // namespace

Args constructor_args(const ClassSpec &spec, nb::args args, nb::kwargs kwargs) {
    const ClassSpec *ctor = spec.constructor();
    const std::vector<ParamSpec> &params = ctor ? ctor->parameters() : Element::spec.parameters();
    auto convert = [&](size_t i, nb::handle h) {
        return i < params.size() && fills_logging(*ctor, i) ? logging_mode_from_py(h) : py_to_field(h);
    };
    Args out;
    out.pos.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) out.pos.push_back(convert(i, args[i]));
    for (auto [k, v] : kwargs) {
        std::string name = text(k);
        size_t i = 0;
        while (i < params.size() && params[i].name != name) ++i;
        out.kw.set(std::move(name), convert(i, v));
    }
    return out;
}

nb::object call_operation(const ClassSpec &spec, const MethodSpec &m, Element &self, nb::args args, nb::kwargs kwargs) {
    Args a;
    for (nb::handle h : args) a.pos.push_back(py_to_field(h));
    a.kw = kwargs_dict(kwargs);
    CallArgs call;
    call.values = bind_params(spec.name, m.name, m.params, a, m.takes_kwargs);
    call.kw = std::move(a.kw);
    return field_to_py(m.fn(self, call));
}

std::string init_signature(const ClassSpec &spec) {
    const ClassSpec *ctor = spec.constructor();
    bool kw = ctor && ctor->init_kw != InitKw::Refuse;
    return "def __init__(" + parameters(ctor ? ctor->parameters() : Element::spec.parameters(), kw) + ") -> None";
}

std::string method_signature(const MethodSpec &m) {
    return "def " + m.name + "(" + parameters(m.params, m.takes_kwargs) + ") -> " + m.returns;
}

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
