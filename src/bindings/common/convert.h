// Conversions between Python objects and core values (one walk for every use), the foreign-value
// port, and the nanobind type caster of core values.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>

#include "common/common.h"
#include "value/held.h"
#include "value/value.h"

namespace kiv::py {

namespace nb = nanobind;

/// A Python object the core cannot represent natively; holds a strong reference.
class KIV_PY_API PyForeign : public Foreign {
public:
    explicit PyForeign(nb::handle h) : obj_(nb::borrow(h)) {}
    ~PyForeign() override;
    std::string str() const override;
    std::string repr() const override;
    std::string type_name() const override;
    /// `bool(obj)`; a `__bool__` or `__len__` that fails raises its error.
    bool truthy() const override;
    bool mapping_items(std::vector<std::pair<Value, Value>> &out) const override;
    bool set_mapping_entry(std::string_view key, const Value &v) override;
    bool read_mapping_entry(std::string_view key, std::optional<Value> &out) const override;
    bool erase_mapping_entry(std::string_view key) override;
    void check_item_assignment() const override;
    bool interpreter_equals(const Value &other, bool reflected) const override;
    std::optional<TextEquality> text_equality() const override;
    TypeRef type() const override;
    bool is_instance_of(TypeTag t) const override;
    bool sequence_items(std::vector<Value> &out, bool &is_tuple) const override;
    nb::handle object() const { return obj_; }
    /// What the object holds without reporting it to the collector, or null: the zone of a date-time
    /// or time of day, whose types take no part in collection. Only the holder of the date-time can
    /// report it; calls no Python code.
    PyObject *unreported_part() const;

private:
    nb::object obj_;
};

/// A Python type used where the core expects a type; instance tests go through the interpreter.
class KIV_PY_API PyForeignType : public ForeignType {
public:
    explicit PyForeignType(nb::handle h) : obj_(nb::borrow(h)) {}
    ~PyForeignType() override;
    bool is_instance(const Value &v) const override;
    std::string str() const override;
    nb::handle object() const { return obj_; }

private:
    nb::object obj_;
};

/// Deepest nesting of lists, tuples and dictionaries that a conversion follows.
constexpr size_t kMaxConvertDepth = 1000;

/// What a Python object is converted for. All uses share one walk; they differ only here.
enum class Conversion : uint8_t {
    /// Any value: exact native types become native values. Everything else (subclasses, mappings
    /// with keys other than texts, integers past 64 bits) is a foreign value that keeps the object;
    /// so is a whole value that holds itself or nests past `kMaxConvertDepth`, whose text forms
    /// then stay the interpreter's own.
    Value,
    /// An element field: as `Value`, except that list and dictionary views give back the container
    /// they show (so a container may come to hold itself, a cycle that the collector frees through
    /// its view), and lists and text-keyed mappings of any subclass become native lists and
    /// dictionaries (a tuple's items convert as `Value`). A value that holds itself raises
    /// ValueError and nesting past the cap RecursionError, before the field changes.
    Field,
    /// An XML-RPC request value, by the rules of the interpreter's marshaller: what XML-RPC cannot
    /// carry raises its error (TypeError, OverflowError) before anything is sent; date-times are
    /// sent as whole seconds; objects as the structure of their attributes. A value that holds
    /// itself raises TypeError and nesting past the cap RecursionError. Integers of up to 64 bits
    /// travel as <i8>.
    Wire,
    /// The request dictionary and the other arguments of a method called in-process: as `Value`,
    /// except that nesting past the cap, or a container that holds itself (also inside a part kept
    /// foreign), raises RecursionError instead of keeping the whole value foreign (a request the
    /// method could then only refuse as no mapping, and that a walk of it would follow without end).
    Request,
};

/// Python object to core value, by the rules of `how`.
KIV_PY_API Value to_value(nb::handle h, Conversion how = Conversion::Value);
// The conversions to Python take the value by copy, and a container or element by an owning
// reference: making a Python object may run Python code (a class loaded on first use, an import hook,
// the collector's finalisers), which may drop the field or item the value was read from.

/// Core value to Python object (new lists, tuples and dictionaries).
KIV_PY_API nb::object from_value(Value v);
/// Field value to Python: lists and dictionaries as live views, elements as their wrappers,
/// everything else as `from_value`. A list or dictionary has one view for as long as it lives, as an
/// element has one wrapper: the view is the container's Python object, which the interpreter's
/// collector traverses and clears.
KIV_PY_API nb::object field_from_value(Value v);
/// The wrapper of `e` (None for null): the one cast of an element to Python. Its class is loaded
/// before the cast takes the pointer, and `e` is held until the wrapper holds it.
KIV_PY_API nb::object element_object(Held<Element> e);

}  // namespace kiv::py

namespace nanobind::detail {

/// `kiv::Value` as an argument or result of a bound function, with the rules of element fields:
/// any Python object is accepted (conversion errors raise as Python errors), and lists and
/// dictionaries come back as live views.
template <> struct type_caster<kiv::Value> {
    NB_TYPE_CASTER(kiv::Value, const_name("object"))

    bool from_python(handle src, uint8_t, cleanup_list *) {
        value = kiv::py::to_value(src, kiv::py::Conversion::Field);
        return true;
    }
    static handle from_cpp(const kiv::Value &v, rv_policy, cleanup_list *) noexcept {
        try {
            return kiv::py::field_from_value(v).release();
        } catch (python_error &e) {
            e.restore();
        } catch (const kiv::Interrupt &i) {
            kiv::py::restore_interrupt(i);
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
        return handle();
    }
};

}  // namespace nanobind::detail
