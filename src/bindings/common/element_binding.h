// Binding of element classes: field conversions, the trampoline that lets Python subclasses replace
// element operations, and the helper that binds one element class in a few lines.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/trampoline.h>

#include <deque>
#include <string>

#include "common/common.h"
#include "common/convert.h"
#include "common/texts.h"
#include "common/xmltree.h"
#include "element/element.h"

namespace kiv::py {

namespace nb = nanobind;

/// Field value to Python: lists and dictionaries as live views, elements as their wrappers.
KIV_PY_API nb::object field_to_py(const Value &v);
/// Python value to field value (`to_value` for a field).
KIV_PY_API Value py_to_field(nb::handle h);
/// A logging mode as the package's `LoggingMode` member (other values unchanged).
KIV_PY_API nb::object logging_mode_to_py(const Value &v);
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

#define KIV_PY_OVERRIDE(name)                                                                                \
    nanobind::detail::ticket kiv_ticket(this->nb_trampoline, name, nanobind::detail::str_hash(name), false); \
    if (kiv_ticket.key.is_valid())
#define KIV_PY_METHOD() this->nb_trampoline.base().attr(kiv_ticket.key)

/// Trampoline of element class `T`: a Python subclass's replacement of an operation takes effect
/// wherever the core calls that operation, and the subclass's class attributes are class defaults.
template <class T> class PyElement : public T {
public:
    NB_TRAMPOLINE(T);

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
            KIV_PY_METHOD()(parent ? nb::cast(parent) : nb::none());
            return;
        }
        T::set_parent(parent);
    }
    Element *get_parent() const override {
        KIV_PY_OVERRIDE("get_parent") return element_of(KIV_PY_METHOD()());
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
    bool less(const Element &other) const override {
        KIV_PY_OVERRIDE("__lt__") {
            nb::object r = KIV_PY_METHOD()(nb::cast(const_cast<Element *>(&other)));
            int t = PyObject_IsTrue(r.ptr());
            if (t < 0) throw nb::python_error();
            return t == 1;
        }
        return T::less(other);
    }

private:
    mutable std::deque<std::pair<Sym, Value>> py_defaults_;
};

/// Constructs `T` (or its trampoline, for a Python subclass) in the storage of `self`, which
/// nanobind allocated, and shares the count with the wrapper. A second call does nothing.
template <class T, class... Args> void construct_element(nb::handle self, Args &&...args) {
    if (nb::inst_state(self).first) return;
    void *p = nb::inst_ptr<void>(self);
    T *obj;
    if (nb::inst_python_derived(self)) obj = new (p) PyElement<T>(std::forward<Args>(args)...);
    else obj = new (p) T(std::forward<Args>(args)...);
    nb::inst_mark_ready(self);
    static_cast<Object *>(obj)->set_self_py(self.ptr());
}

/// Sets the class defaults that `info` itself defines as class attributes of `cls`, and names the
/// class after its module path.
KIV_PY_API void finish_class(nb::handle cls, const ClassInfo &info);
/// Registers how a Python subclass of `cls` whose `__init__` never calls the base's is built first.
KIV_PY_API void register_default_init(nb::handle cls, void (*init)(nb::handle self));

/// Builds the core part of `self` with the default constructor of the nearest bound class, when
/// that class has one and `self` is not built yet.
KIV_PY_API void ensure_built(nb::handle self);

/// Binds element class `T` deriving from `Base` (already bound by an imported module).
template <class T, class Base>
nb::class_<T, Base, PyElement<T>> bind_element(nb::handle scope, const char *name, const char *doc) {
    nb::class_<T, Base, PyElement<T>> cls(scope, name, doc);
    finish_class(cls, T::class_info());
    if constexpr (std::is_default_constructible_v<T>) {
        auto init = [](nb::handle self) { construct_element<T>(self); };
        register_default_init(cls, +init);
        cls.def("__init__", [](nb::handle self) { construct_element<T>(self); });
    } else {
        register_default_init(cls, nullptr);
    }
    return cls;
}

}  // namespace kiv::py
