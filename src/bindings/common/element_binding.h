// Binding of element classes: field conversions, the trampoline that lets Python subclasses replace
// element operations, and `bind<T>`, which binds a declared class from its spec in one line.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/trampoline.h>

#include <deque>
#include <string>
#include <string_view>
#include <typeinfo>

#include "common/common.h"
#include "common/convert.h"
#include "common/release.h"
#include "common/texts.h"
#include "common/xmltree.h"
#include "element/element.h"

namespace kiv::py {

namespace nb = nanobind;

/// Field value to Python: lists and dictionaries as live views, elements as their wrappers. Takes
/// a copy (see `field_from_value`).
KIV_PY_API nb::object field_to_py(Value v);
/// Python value to field value (`to_value` for a field).
KIV_PY_API Value py_to_field(nb::handle h);
/// A logging mode as the package's `LoggingMode` member (other values unchanged).
KIV_PY_API nb::object logging_mode_to_py(Value v);
/// A `LoggingMode` member (or any integer) as the integer the core keeps.
KIV_PY_API Value logging_mode_from_py(nb::handle h);
/// The symbol of a Python text.
KIV_PY_API Sym py_sym(nb::handle name);
/// The element inside a ready wrapper, or null.
KIV_PY_API Element *element_of(nb::handle h);

/// Class attributes of a Python subclass, as the core reads class defaults. `cache` keeps each
/// converted value alive at a stable address until the same name is read again.
KIV_PY_API const Value *python_class_default(PyObject *self, Sym s, std::deque<std::pair<Sym, Value>> &cache);
/// `module.qualname` of the Python class of `self`.
KIV_PY_API std::string python_class_full_name(PyObject *self);

/// Calls a Python `generate_dom(parent)` replacement and feeds what it appended into `sink`.
KIV_PY_API void call_python_generate_dom(nb::handle method, xml::Sink &sink);
/// Calls a Python `generate_simple_elt_dom(parent, child)` replacement likewise.
KIV_PY_API void call_python_simple_elt(nb::handle method, xml::Sink &sink, Sym child);
/// Names from a Python `get_children()` result (a list of names or a mapping).
KIV_PY_API void names_from_py(nb::handle names, std::vector<Sym> &out);
/// Attributes from a Python `get_unicode_attrs()` result.
KIV_PY_API void attrs_from_py(nb::handle mapping, xml::Attrs &out);
/// Calls a Python `set_args(**kw)` replacement with the keyword values as Python objects.
KIV_PY_API void call_python_set_args(nb::handle method, const Dict &kw);

/// Marks the call of one bound operation on one element: Python has already chosen the method
/// (the class's own, or the base's through `super()`), so the next dispatch of that operation on
/// that element runs the C++ implementation instead of looking for a Python replacement again,
/// which would run a replacement that calls `super()` twice.
class KIV_PY_API DirectCall {
public:
    DirectCall(const Element *e, const char *name);
    ~DirectCall();
    DirectCall(const DirectCall &) = delete;
    DirectCall &operator=(const DirectCall &) = delete;
    /// True, once, for the element and operation that the innermost bound call marked.
    static bool take(const Element *e, const char *name);

private:
    const Element *prev_e_;
    const char *prev_name_;
};

#define KIV_PY_OVERRIDE(name)                                                                                          \
    nanobind::detail::ticket kiv_ticket(this->nb_trampoline, name, nanobind::detail::str_hash(name), false);           \
    if (!::kiv::py::DirectCall::take(this, name) && kiv_ticket.key.is_valid())
#define KIV_PY_METHOD() this->nb_trampoline.base().attr(kiv_ticket.key)

/// What the trampoline of a Python subclass's element holds beside the element: the class
/// attributes read so far, converted (they may hold Python objects, so the collector visits them).
class KIV_PY_API PyHeld {
public:
    virtual ~PyHeld();
    /// Drops the converted class attributes (the collector breaking a cycle through them).
    void forget_defaults();
    /// The converted class attributes.
    const std::deque<std::pair<Sym, Value>> &defaults() const { return py_defaults_; }

protected:
    mutable std::deque<std::pair<Sym, Value>> py_defaults_;
};

/// Tag of the trampoline constructor that makes an element without fields: the state of a Python
/// object whose base `__init__` has not run yet.
struct Unbuilt {};

/// Builds the fields of `e` from `args` as its class's constructor does, over whatever it holds:
/// what a Python subclass's `super().__init__(...)` does on the element made before it ran.
KIV_PY_API void build_element(Element &e, Args &args);

/// Trampoline of element class `T`: a Python subclass's replacement of an operation takes effect
/// wherever the core calls that operation, and the subclass's class attributes are class defaults.
template <class T> class PyElement : public T, public PyHeld {
public:
    NB_TRAMPOLINE(T);
    explicit PyElement(Unbuilt) : T(&T::spec, Element::AsBase{}) {}

    const Value *class_default(Sym s) const override {
        return python_class_default(this->nb_trampoline.base().ptr(), s, py_defaults_);
    }
    std::string class_full_name() const override { return python_class_full_name(this->nb_trampoline.base().ptr()); }

    Value get_tag() const override {
        KIV_PY_OVERRIDE("get_tag") return py_to_field(KIV_PY_METHOD()());
        return T::get_tag();
    }
    Value get_attrs() const override {
        KIV_PY_OVERRIDE("get_attrs") return py_to_field(KIV_PY_METHOD()());
        return T::get_attrs();
    }
    void child_names(std::vector<Sym> &out) const override {
        KIV_PY_OVERRIDE("get_children") return names_from_py(KIV_PY_METHOD()(), out);
        T::child_names(out);
    }
    void set_parent(Element *parent) override {
        KIV_PY_OVERRIDE("set_parent") {
            KIV_PY_METHOD()(element_object(parent));
            return;
        }
        T::set_parent(parent);
    }
    Held<Element> get_parent() const override {
        KIV_PY_OVERRIDE("get_parent") {
            // Held before the answer's wrapper goes: it may be the element's only owner.
            nb::object parent = KIV_PY_METHOD()();
            return element_of(parent);
        }
        return T::get_parent();
    }
    void unicode_attrs(xml::Attrs &out) const override {
        KIV_PY_OVERRIDE("get_unicode_attrs") return attrs_from_py(KIV_PY_METHOD()(), out);
        T::unicode_attrs(out);
    }
    void generate_dom(xml::Sink &sink) override {
        KIV_PY_OVERRIDE("generate_dom") {
            DepthGuard depth;
            return call_python_generate_dom(KIV_PY_METHOD(), sink);
        }
        T::generate_dom(sink);
    }
    void generate_simple_elt_dom(xml::Sink &sink, Sym child) override {
        KIV_PY_OVERRIDE("generate_simple_elt_dom") return call_python_simple_elt(KIV_PY_METHOD(), sink, child);
        T::generate_simple_elt_dom(sink, child);
    }
    std::string type_as_str() const override {
        KIV_PY_OVERRIDE("_get_type_as_str") return text(KIV_PY_METHOD()());
        return T::type_as_str();
    }
    std::string ctx_name() const override {
        KIV_PY_OVERRIDE("ctx_name") return text(KIV_PY_METHOD()());
        return T::ctx_name();
    }
    std::string repr() const override {
        KIV_PY_OVERRIDE("__repr__") return text(KIV_PY_METHOD()());
        return T::repr();
    }
    void start() override {
        KIV_PY_OVERRIDE("start") {
            KIV_PY_METHOD()();
            return;
        }
        T::start();
    }
    void stop() override {
        KIV_PY_OVERRIDE("stop") {
            KIV_PY_METHOD()();
            return;
        }
        T::stop();
    }
    bool isstarted() const override {
        KIV_PY_OVERRIDE("isstarted") return nb::bool_(KIV_PY_METHOD()()).operator bool();
        return T::isstarted();
    }
    bool isstopped() const override {
        KIV_PY_OVERRIDE("isstopped") return nb::bool_(KIV_PY_METHOD()()).operator bool();
        return T::isstopped();
    }
    Value get_logging_mode() const override {
        KIV_PY_OVERRIDE("get_logging_mode") return logging_mode_from_py(KIV_PY_METHOD()());
        return T::get_logging_mode();
    }
    void start_logfile(const std::string &filepath) override {
        KIV_PY_OVERRIDE("start_logfile") {
            KIV_PY_METHOD()(nb::str(filepath.data(), filepath.size()));
            return;
        }
        T::start_logfile(filepath);
    }
    void stop_logfile() override {
        KIV_PY_OVERRIDE("stop_logfile") {
            KIV_PY_METHOD()();
            return;
        }
        T::stop_logfile();
    }
    Value get_logfile() const override {
        KIV_PY_OVERRIDE("get_logfile") return py_to_field(KIV_PY_METHOD()());
        return T::get_logfile();
    }
    std::string get_logfilepath() const override {
        KIV_PY_OVERRIDE("get_logfilepath") return text(KIV_PY_METHOD()());
        return T::get_logfilepath();
    }
    void set_args(const Dict &kw) override {
        KIV_PY_OVERRIDE("set_args") return call_python_set_args(KIV_PY_METHOD(), kw);
        T::set_args(kw);
    }
    bool less(const Element &other) const override {
        KIV_PY_OVERRIDE("__lt__") {
            nb::object r = KIV_PY_METHOD()(element_object(const_cast<Element *>(&other)));
            int t = PyObject_IsTrue(r.ptr());
            if (t < 0) throw nb::python_error();
            return t == 1;
        }
        return T::less(other);
    }
};

/// Whether `self`'s class is bound class `T` or a Python subclass of it. When not, calling `T`'s
/// `__init__` on it is refused (it would build another class in its storage), except for the base
/// class's, which builds nothing.
KIV_PY_API bool built_as(nb::handle self, const std::type_info &t, std::string_view name, bool builds_nothing);

/// Makes the element of `self`, an instance of `T` or of a Python subclass of it, whose `__init__`
/// has not run: for a Python subclass an element without fields (its own `__init__` may touch it
/// before it calls the base's), otherwise one built with no arguments when the class allows that.
template <class T> void make_unbuilt(nb::handle self) {
    if (nb::inst_state(self).first) return;
    void *p = nb::inst_ptr<void>(self);
    Object *obj;
    if (nb::inst_python_derived(self)) obj = new (p) PyElement<T>(Unbuilt{});
    else if (T::spec.default_constructible()) obj = new (p) T();
    else return;
    nb::inst_mark_ready(self);
    obj->set_self_py(self.ptr());
}

/// The `__init__` of `T`: builds the element of `self` from `args`. A Python subclass's element
/// is made first and built after, so that what building calls (`set_args` …) reaches the
/// subclass's replacements. An element made before (a subclass's `super().__init__(...)`, or
/// `__init__` called again) is built again over what it holds, as the interpreter would run the
/// constructor again: the arguments build and check it exactly as a direct call does.
template <class T> void construct_element(nb::handle self, Args args = {}) {
    if (!built_as(self, typeid(T), T::spec.name, &T::spec == &Element::spec)) return;
    if (!nb::inst_state(self).first && !nb::inst_python_derived(self)) {
        T *obj = new (nb::inst_ptr<void>(self)) T(std::move(args));
        nb::inst_mark_ready(self);
        static_cast<Object *>(obj)->set_self_py(self.ptr());
        return;
    }
    make_unbuilt<T>(self);
    build_element(*nb::inst_ptr<Element>(self), args);  // a failure leaves the fields made so far, as in Python
}

/// Sets the class defaults that `spec` itself defines as class attributes of `cls`, names the
/// class after its module path, and has its wrappers free a core-made element as the core would.
KIV_PY_API void finish_class(nb::handle cls, const ClassSpec &spec);
/// Hands `o` (an element, list or dictionary), made by the core, to its new wrapper `wrapper` (the
/// hook of the intrusive count): the wrapper holds the count from now on, and freeing the wrapper
/// deletes `o` through its class's operator delete, which is not the one that the binding library
/// would call. The wrapper then lives as long as `o`.
template <class T> KIV_PY_API void wrap_core_made(T *o, PyObject *wrapper) noexcept;
/// Makes freeing an instance of `cls`, a class bound for `T`, delete its core-made object.
template <class T> KIV_PY_API void take_core_made_dealloc(nb::handle cls);
/// Registers how the element of an instance of `cls` whose `__init__` has not run is made.
KIV_PY_API void register_unbuilt(nb::handle cls, void (*make)(nb::handle self));

/// `self.__class__ = cls` for an element: the interpreter's assignment, refused with its own TypeError
/// when the element's native object would not be the kind that `cls` makes. Only a Python subclass
/// instance may change, to another Python subclass of the same bound class: both make the same
/// native object, and the core asks the object's current class for replacements at each call.
KIV_PY_API void set_element_class(nb::handle self, nb::handle cls);

/// Makes the element of `self` when it has none yet (see `make_unbuilt`), with the maker of the
/// nearest bound class.
KIV_PY_API void ensure_built(nb::handle self);

/// Slots through which the garbage collector sees what an element holds (`nb::type_slots` of the
/// base class; bound subclasses and Python subclasses inherit them): the Python objects held by
/// its fields, by containers and elements that only it holds, and by its converted class
/// attributes; clearing drops its fields.
KIV_PY_API extern PyType_Slot element_gc_slots[];
/// References that a holder other than an element or a view (the server object, a client node) owns,
/// for its traversal by the collector.
struct HeldRefs {
    std::vector<const Value *> values;
    std::vector<const Element *> elements;
    std::vector<const List *> lists;
};
/// Visits the Python objects that `refs` lead to, as an element's traversal visits its fields.
KIV_PY_API int traverse_held(const HeldRefs &refs, visitproc visit, void *arg);
/// The same for the views of lists and dictionaries, which are the containers' own Python objects.
KIV_PY_API extern PyType_Slot field_list_gc_slots[];
KIV_PY_API extern PyType_Slot field_dict_gc_slots[];

/// The constructor arguments of class `spec` from a Python call, each converted for the field it
/// fills (a `LoggingMode` member becomes the integer the core keeps).
KIV_PY_API Args constructor_args(const ClassSpec &spec, nb::args args, nb::kwargs kwargs);
/// Keyword values as a core dictionary (views give back the containers they show).
KIV_PY_API Dict kwargs_dict(nb::handle kwargs);
/// Calls operation `m` of class `spec` on `self` with a Python call's arguments.
KIV_PY_API nb::object call_operation(const ClassSpec &spec, const MethodSpec &m, Element &self, nb::args args,
                                     nb::kwargs kwargs);
/// Gives property `name` of class `cls` its name, as a property defined in a class body has it, so
/// that assigning a read-only one raises an error that names it.
KIV_PY_API void name_property(nb::handle cls, const char *name);

/// The signatures shown for the constructor and an operation (and written into the stubs).
KIV_PY_API std::string init_signature(const ClassSpec &spec);
KIV_PY_API std::string method_signature(const MethodSpec &m);

/// Binds declared element class `T` into `scope`, whose base class must be bound already (by an
/// imported module): name, module, class attributes, constructor, `set_args`, operations and
/// read-only attributes, all from `T::spec`. Returns the class for what only Python can do.
template <class T> class_<T, typename T::base_type, PyElement<T>> bind(nb::handle scope) {
    const ClassSpec &s = T::spec;
    class_<T, typename T::base_type, PyElement<T>> cls(scope, std::string(s.name).c_str(), std::string(s.doc).c_str());
    finish_class(cls, s);
    // A class without parameters takes any call too, so that a wrong one fails in the interpreter's
    // words (`takes 1 positional argument but 2 were given`), which building it gives.
    cls.def(
        "__init__",
        [](nb::handle self, nb::args a, nb::kwargs k) {
            if (!T::spec.constructor() && a.size() == 0 && k.size() == 0) construct_element<T>(self);
            else construct_element<T>(self, constructor_args(T::spec, a, k));
        },
        nb::sig(init_signature(s).c_str()));
    register_unbuilt(cls, &make_unbuilt<T>);
    if (s.keys)
        cls.def(
            "set_args",
            [](T &e, nb::kwargs kw) {
                DirectCall direct(&e, "set_args");
                e.set_args(kwargs_dict(kw));
            },
            nb::sig("def set_args(self, **kwargs) -> None"),
            "Checks every key, then applies them; keys of other records are ignored. A failed call changes nothing.");
    for (const MethodSpec &m : s.methods)
        cls.def(
            m.name.c_str(), [mp = &m](T &e, nb::args a, nb::kwargs k) { return call_operation(T::spec, *mp, e, a, k); },
            nb::sig(method_signature(m).c_str()), m.doc.c_str());
    for (const PropertySpec &p : s.properties) {
        cls.def_prop_ro(
            p.name.c_str(), [pp = &p](T &e) { return field_to_py(pp->get(e)); }, p.doc.c_str());
        name_property(cls, p.name.c_str());
    }
    return cls;
}

}  // namespace kiv::py
