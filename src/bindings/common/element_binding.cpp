// Binding of element classes: field conversions, Python replacements, and binding from class specs.
#include "common/element_binding.h"

#include <cstring>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/release.h"
#include "errors/pytexts.h"

namespace kiv::py {

namespace {

std::unordered_map<PyObject *, void (*)(nb::handle)> &default_inits() {
    static auto *m = new std::unordered_map<PyObject *, void (*)(nb::handle)>();
    return *m;
}

/// Deallocation of the wrapper of an object that the core made (an element, or a list or dictionary
/// behind its view): the wrapper does not destroy what it holds (see `wrap_core_made`), so the object
/// is deleted once the wrapper is gone, and its blocks go back where the core took them from. What
/// the object held is released when the deallocation is over.
template <class T> void core_made_dealloc(PyObject *self) {
    NativeOp op;
    T *core_made = nullptr;
    if (auto [ready, destruct] = nb::inst_state(self); ready && !destruct) core_made = nb::inst_ptr<T>(self);
    plain_deallocation()(self);
    delete core_made;
}

}  // namespace

nb::object field_to_py(Value v) { return field_from_value(std::move(v)); }

Value py_to_field(nb::handle h) { return to_value(h, Conversion::Field); }

nb::object logging_mode_to_py(Value v) {
    if (v.kind() != Kind::Int) return field_to_py(std::move(v));
    nb::object mode = nb::module_::import_("tavrin.kivreport").attr("LoggingMode");
    try {
        return mode(v.as_int());
    } catch (nb::python_error &) {
        before_going_on();
        return from_value(v);
    }
}

Value logging_mode_from_py(nb::handle h) {
    if (PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr())) return Value(int64_t(PyLong_AsLongLong(h.ptr())));
    return py_to_field(h);
}

Sym py_sym(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) throw nb::type_error(pytext::attribute_name_not_text().c_str());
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
    take_core_made_dealloc<Element>(cls);
}

template <class T> void take_core_made_dealloc(nb::handle cls) {
    // In place of the guarded deallocation that every bound class has: this one is a native
    // operation of its own.
    if (has_guarded_deallocation(cls)) reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dealloc = core_made_dealloc<T>;
}
template void take_core_made_dealloc<List>(nb::handle);
template void take_core_made_dealloc<Dict>(nb::handle);

template <class T> void wrap_core_made(T *o, PyObject *wrapper) noexcept {
    o->set_self_py(wrapper);
    // Only a class whose deallocation deletes the object may leave it undestroyed.
    if (Py_TYPE(wrapper)->tp_dealloc == core_made_dealloc<T>) nb::inst_set_state(wrapper, true, false);
}
template void wrap_core_made<Element>(Element *, PyObject *) noexcept;
template void wrap_core_made<List>(List *, PyObject *) noexcept;
template void wrap_core_made<Dict>(Dict *, PyObject *) noexcept;

void register_unbuilt(nb::handle cls, void (*make)(nb::handle self)) { default_inits()[cls.ptr()] = make; }

PyHeld::~PyHeld() = default;

void PyHeld::forget_defaults() {
    std::deque<std::pair<Sym, Value>> gone;
    gone.swap(py_defaults_);  // released once the cache is empty: releasing may run Python code
}

namespace {

/// Reaches `Element::build`, which only the declared classes and their trampolines call.
struct Builder : Element {
    static void run(Element &e, Args &args) { (e.*(&Builder::build))(args); }
};

}  // namespace

void build_element(Element &e, Args &args) { Builder::run(e, args); }

bool built_as(nb::handle self, const std::type_info &t, std::string_view name, bool builds_nothing) {
    nb::handle type((PyObject *)Py_TYPE(self.ptr()));
    if (nb::type_info(type) == t) return true;
    if (builds_nothing) {
        ensure_built(self);
        return false;
    }
    std::string cls = text(type.attr("__name__"));
    throw nb::type_error((std::string(name) + ".__init__() cannot build a '" + cls + "' object").c_str());
}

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

namespace {

/// `'name'`, as a refusal names a parameter.
std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

/// Whether operation `m` makes or looks up elements: such an operation takes ids (`tcid`,
/// `sectionid`, a handler's name) as its own texts, which a lone surrogate would merge.
bool names_elements(const MethodSpec &m) { return m.name.rfind("add_", 0) == 0 || m.name.rfind("get_", 0) == 0; }

}  // namespace

Args constructor_args(const ClassSpec &spec, nb::args args, nb::kwargs kwargs) {
    const ClassSpec *ctor = spec.constructor();
    const std::vector<ParamSpec> &params = ctor ? ctor->parameters() : Element::spec.parameters();
    // The parameters are what an element is named and found by (ids, paths); keywords that name none
    // of them are field values, stored as every field value is.
    // Names are looked for only once a value needs refusing: most constructions have none.
    for (size_t i = 0; i < args.size() && i < params.size(); ++i)
        if (has_lone_surrogate(args[i])) refuse_lone_surrogate(spec.name, quoted(params[i].name), args[i]);
    for (auto [k, v] : kwargs) {
        if (!has_lone_surrogate(v)) continue;
        const std::string name = text(k);
        for (const ParamSpec &p : params)
            if (p.name == name) refuse_lone_surrogate(spec.name, quoted(p.name), v);
    }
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
    if (names_elements(m)) {
        for (size_t i = 0; i < args.size(); ++i)
            if (has_lone_surrogate(args[i]))
                refuse_lone_surrogate(m.name, i < m.params.size() ? quoted(m.params[i].name) : "argument", args[i]);
        refuse_lone_surrogates_in(m.name, kwargs);
    }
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

namespace {

/// The bound class nearest to `type` in its method resolution order (itself when it is bound), or null.
PyObject *nearest_bound(PyTypeObject *type) {
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i)
        if (default_inits().count(PyTuple_GET_ITEM(mro, i))) return PyTuple_GET_ITEM(mro, i);
    return nullptr;
}

}  // namespace

void set_element_class(nb::handle self, nb::handle cls) {
    auto *from = Py_TYPE(self.ptr());
    if (PyType_Check(cls.ptr()) && cls.ptr() != (PyObject *)from) {
        auto *to = (PyTypeObject *)cls.ptr();
        PyObject *bound = nearest_bound(from);
        // A bound class makes its own native object and a Python subclass the one that looks for
        // replacements: the two never change into each other.
        if (!bound || bound != nearest_bound(to) || bound == (PyObject *)from || bound == (PyObject *)to) {
            PyErr_Format(PyExc_TypeError, "__class__ assignment: '%s' object layout differs from '%s'", to->tp_name,
                         from->tp_name);
            throw nb::python_error();
        }
    }
    nb::object object_dict = nb::steal(PyType_GetDict(&PyBaseObject_Type));
    PyObject *assign = PyDict_GetItemString(object_dict.ptr(), "__class__");  // borrowed, kept by the dictionary
    if (!assign) throw nb::attribute_error("__class__");
    if (Py_TYPE(assign)->tp_descr_set(assign, self.ptr(), cls.ptr()) < 0) throw nb::python_error();
}

void ensure_built(nb::handle self) {
    if (nb::inst_state(self).first) return;
    nb::object mro = nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__mro__");
    for (nb::handle t : mro) {
        auto it = default_inits().find(t.ptr());
        if (it == default_inits().end()) continue;
        it->second(self);
        return;
    }
}

// --- the garbage collector's view ---------------------------------------------------------------

namespace {

/// Visits the Python objects that a holder owns through values. An element, list or dictionary with
/// a Python object of its own (a wrapper, a view) is visited as that object, which its own slots
/// cover; one without is followed once every one of its counts has been met on the way, so that all
/// its references belong to this holder (the core keeps one value in several places of one element:
/// an id in its fields and in its id record), and so is a foreign value. Visiting a reference that
/// another holder also reports would let the collector free a live object, so anything that is
/// also held from outside this holder without a Python object is left unvisited (kept alive, as a
/// reference from outside): only the core shares such values across holders (a class's defaults),
/// and no caller can close a ring through one, since a caller reaches a container or element only
/// through its Python object. What a foreign object holds without reporting it (a date-time's zone)
/// is followed the same way, once every reference to that object is met in this holder. Iterative:
/// a deep value cannot overflow the stack, and nothing here calls the interpreter.
class HeldVisitor {
    static_assert(Kind::List < Kind::Dict && Kind::Dict < Kind::Element && Kind::Element < Kind::Type &&
                      Kind::Type < Kind::Foreign && Kind::Bytes < Kind::List,
                  "the kinds that can lead to a Python object come last");

public:
    HeldVisitor(visitproc visit, void *arg) : visit_(visit), arg_(arg) {
        stack().clear();
        met().clear();
    }

    /// Whether all `count` references to the shared object `p` have now been met in this holder:
    /// true once, at the last of them.
    static bool all_met(const void *p, size_t count) { return count == 1 || ++met()[p] == count; }

    void push(const Value &v) { stack().push_back(&v); }
    void push_fields(const Element &e) {
        for (const auto &[s, v] : e.stored_fields())
            if (v.kind() >= Kind::List) push(v);  // only these kinds can lead to a Python object
    }
    /// The converted class attributes of a Python subclass's element (only those have any).
    void push_defaults(const PyHeld &held) {
        for (const auto &[s, v] : held.defaults()) push(v);
    }
    void push_items(const List &l) {
        for (const Value &x : l.items)
            if (x.kind() >= Kind::List) push(x);
    }
    void push_items(const Dict &d) {
        for (const auto &[k, x] : d.items)
            if (x.kind() >= Kind::List) push(x);
    }

    int run() {
        auto &st = stack();
        while (!st.empty()) {
            const Value &v = *st.back();
            st.pop_back();
            if (int rc = step(v)) {
                st.clear();
                return rc;
            }
        }
        return 0;
    }

private:
    static std::vector<const Value *> &stack() {
        static thread_local std::vector<const Value *> s;
        return s;
    }
    /// How many references to each shared object (count above one) were met so far.
    static std::unordered_map<const void *, size_t> &met() {
        static thread_local std::unordered_map<const void *, size_t> m;
        return m;
    }
    int visit(PyObject *o) { return o ? visit_(o, arg_) : 0; }

    int step(const Value &v) {
        switch (v.kind()) {
        case Kind::Element: {
            const Element *e = v.as_element();
            if (!e) return 0;
            if (PyObject *py = e->self_py()) return visit(py);
            if (all_met(e, e->ref_count())) push_fields(*e);
            return 0;
        }
        case Kind::List: {
            const List &l = v.as_list();
            if (PyObject *py = l.self_py()) return visit(py);
            if (all_met(&l, l.ref_count())) push_items(l);
            return 0;
        }
        case Kind::Dict: {
            const Dict &d = v.as_dict();
            if (PyObject *py = d.self_py()) return visit(py);
            if (all_met(&d, d.ref_count())) push_items(d);
            return 0;
        }
        case Kind::Foreign: {
            auto *f = dynamic_cast<const PyForeign *>(&v.as_foreign());
            if (!f || !all_met(f, f->ref_count())) return 0;
            PyObject *o = f->object().ptr();
            if (int rc = visit(o)) return rc;
            // A date-time's zone is reported by nothing else, so it is this holder's once every
            // reference to the date-time is met in it (one date-time in two fields).
            PyObject *part = f->unreported_part();
            if (part && all_met(o, size_t(Py_REFCNT(o)))) return visit(part);
            return 0;
        }
        case Kind::Type: {
            TypeRef t = v.as_type();  // a copy: it holds one more count of the foreign type
            if (auto *f = dynamic_cast<const PyForeignType *>(t.foreign.get()); f && all_met(f, f->ref_count() - 1))
                return visit(f->object().ptr());
            return 0;
        }
        default: return 0;
        }
    }

    visitproc visit_;
    void *arg_;
};

}  // namespace

int traverse_held(const HeldRefs &refs, visitproc visit, void *arg) {
    HeldVisitor v(visit, arg);
    for (const Value *x : refs.values) v.push(*x);
    for (const Element *e : refs.elements) {
        if (!e) continue;
        if (PyObject *py = e->self_py()) Py_VISIT(py);
        else if (HeldVisitor::all_met(e, e->ref_count())) v.push_fields(*e);
    }
    for (const List *l : refs.lists) {
        if (!l) continue;
        if (PyObject *py = l->self_py()) Py_VISIT(py);
        else if (HeldVisitor::all_met(l, l->ref_count())) v.push_items(*l);
    }
    return v.run();
}

namespace {

int element_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    HeldVisitor v(visit, arg);
    const Element *e = nb::inst_ptr<Element>(self);
    v.push_fields(*e);
    if (nb::inst_python_derived(self)) v.push_defaults(dynamic_cast<const PyHeld &>(*e));
    return v.run();
}

int element_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    Element *e = nb::inst_ptr<Element>(self);
    if (nb::inst_python_derived(self)) dynamic_cast<PyHeld &>(*e).forget_defaults();
    e->clear_fields();
    return 0;
}

/// A view is its container's Python object: it reports every reference that the container holds.
template <class C> int view_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    HeldVisitor v(visit, arg);
    v.push_items(*nb::inst_ptr<C>(self));
    return v.run();
}

/// Clearing a view empties its container, as clearing a list or dictionary of the interpreter does.
template <class C> int view_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    C *c = nb::inst_ptr<C>(self);
    if constexpr (std::is_same_v<C, List>) {
        std::vector<Value> gone = c->take_all();
        if (c->watched) note_watched_write();
    } else {
        c->clear();
    }
    return 0;
}

}  // namespace

PyType_Slot element_gc_slots[] = {
    {Py_tp_traverse, (void *)element_traverse},
    {Py_tp_clear, (void *)guarded_clear<element_clear>},
    {0, nullptr},
};
PyType_Slot field_list_gc_slots[] = {
    {Py_tp_traverse, (void *)view_traverse<List>},
    {Py_tp_clear, (void *)guarded_clear<view_clear<List>>},
    {0, nullptr},
};
PyType_Slot field_dict_gc_slots[] = {
    {Py_tp_traverse, (void *)view_traverse<Dict>},
    {Py_tp_clear, (void *)guarded_clear<view_clear<Dict>>},
    {0, nullptr},
};

}  // namespace kiv::py
