// Conversions between Python objects and core values, and the foreign-value port.
#pragma once
#include <nanobind/nanobind.h>

#include "common/common.h"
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
    nb::handle object() const { return obj_; }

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

/// Python object to core value. Native kinds become native values (exact types only for
/// containers, so subclasses keep their identity as foreign values); everything else is foreign.
KIV_PY_API Value to_value(nb::handle h);
/// Python dictionary of keyword values to a core dictionary (keys must be texts).
KIV_PY_API Ref<Dict> to_dict(nb::handle h);
/// Core value to Python object.
KIV_PY_API nb::object from_value(const Value &v);

}  // namespace kiv::py
