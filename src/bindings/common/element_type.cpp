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

}  // namespace

ChosenClass::ChosenClass(const Element *e) : prev_e_(t_chosen_e), prev_type_(t_chosen_type) {
    const std::type_info *t = element_type(e, typeid(Element));
    t_chosen_e = e;
    t_chosen_type = t;
}

ChosenClass::~ChosenClass() {
    t_chosen_e = prev_e_;
    t_chosen_type = prev_type_;
}

const std::type_info *element_type(const Element *e, const std::type_info &declared) noexcept {
    if (!e) return &declared;
    if (e == t_chosen_e) return t_chosen_type;
    if (const std::type_info *t = wrapper_type(e)) return t;
    auto &found = found_types();
    for (const ClassSpec *c = &e->class_spec(); c; c = c->base) {
        if (auto it = found.find(c); it != found.end()) return it->second;
        std::string where = "loading the class of a " + std::string(c->name) + " element";
        const std::type_info *loaded = nullptr;
        try {
            loaded = load_class(*c);
            found.emplace(c, loaded);
        } catch (nb::python_error &err) {
            // A cast picks no class by throwing: an interrupt is kept for the serve loop or comes
            // again at the interpreter's next check; any other error is reported, and a base tried.
            if (!defer_interrupt()) err.discard_as_unraisable(where.c_str());
        }
        // Loading ran Python code, which may have made `e`'s object meanwhile (an import hook that
        // read it): the element keeps that object, and so its class.
        if (const std::type_info *t = wrapper_type(e)) return t;
        if (loaded) return loaded;
    }
    return &declared;
}

}  // namespace kiv::py
