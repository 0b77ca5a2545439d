// Base of every reference-counted core object; one count is shared with the Python wrapper.
#pragma once
#include <nanobind/intrusive/counter.h>
#include <nanobind/intrusive/ref.h>

namespace kiv {

/// Reference-counted base. Objects handed to Python move their count to the wrapper,
/// so inc/dec on such an object needs the interpreter lock held.
class Object : public nanobind::intrusive_base {
public:
    ~Object() override = default;
};

template <typename T> using Ref = nanobind::ref<T>;

}  // namespace kiv
