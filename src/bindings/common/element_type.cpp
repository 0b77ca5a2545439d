// The Python class of an element handed to Python, found from its class declaration.
#include <string>
#include <unordered_map>

#include "common/common.h"
#include "element/classdecl.h"
#include "element/element.h"

namespace kiv::py {

namespace {

/// The bound C++ type of each declared class that has been found; a class not found yet (its
/// module failed to load) is looked for again next time.
std::unordered_map<const ClassSpec *, const std::type_info *> &found_types() {
    static auto *m = new std::unordered_map<const ClassSpec *, const std::type_info *>();
    return *m;
}

/// The class that `spec` declares, from its module; a package module hands its classes out on
/// first attribute access, so the class is read as an attribute, not looked for among bound types.
const std::type_info *load_class(const ClassSpec &spec) {
    std::string module(spec.module), name(spec.name);
    nb::object cls = nb::module_::import_(module.c_str()).attr(name.c_str());
    if (!nb::type_check(cls)) {
        PyErr_SetString(PyExc_TypeError, (module + "." + name + " is not a bound element class").c_str());
        throw nb::python_error();
    }
    return &nb::type_info(cls);
}

/// The bound C++ type of the class of `e`'s Python object, if it has one.
const std::type_info *wrapper_type(const Element *e) noexcept {
    PyObject *self = e->self_py();
    return self ? &nb::type_info(nb::handle((PyObject *)Py_TYPE(self))) : nullptr;
}

thread_local const Element *t_chosen_e = nullptr;
thread_local const std::type_info *t_chosen_type = nullptr;

/// The class of `e`: that of its Python object, else its declared class, loaded on first need. A
/// class whose module cannot be loaded now (no memory, an import hook's error) raises that error and
/// leaves nothing behind, so the next element of that class tries again; a class declared with no
/// module of its own is shown as its nearest base that has one.
const std::type_info *load_element_class(const Element *e) {
    if (const std::type_info *t = wrapper_type(e)) return t;
    auto &found = found_types();
    for (const ClassSpec *c = &e->class_spec(); c; c = c->base) {
        if (auto it = found.find(c); it != found.end()) return it->second;
        if (c->module.empty()) continue;
        const std::type_info *loaded = load_class(*c);
        found.emplace(c, loaded);
        // Loading ran Python code, which may have made `e`'s object meanwhile (an import hook that
        // read it): the element keeps that object, and so its class.
        if (const std::type_info *t = wrapper_type(e)) return t;
        return loaded;
    }
    return nullptr;
}

}  // namespace

ChosenClass::ChosenClass(const Element *e) : prev_e_(t_chosen_e), prev_type_(t_chosen_type) {
    const std::type_info *t = e ? load_element_class(e) : nullptr;  // before anything changes: it may raise
    t_chosen_e = e;
    t_chosen_type = t ? t : &typeid(Element);
}

ChosenClass::~ChosenClass() {
    t_chosen_e = prev_e_;
    t_chosen_type = prev_type_;
}

const std::type_info *element_type(const Element *e, const std::type_info &declared) noexcept {
    if (!e) return &declared;
    if (e == t_chosen_e) return t_chosen_type;
    // A cast that chose no class first: nothing is loaded here, where an error could not reach the
    // caller. The class of the element's object, else the nearest class loaded so far.
    if (const std::type_info *t = wrapper_type(e)) return t;
    auto &found = found_types();
    for (const ClassSpec *c = &e->class_spec(); c; c = c->base)
        if (auto it = found.find(c); it != found.end()) return it->second;
    return &declared;
}

}  // namespace kiv::py
