// The owning answer of an operation that may run code of the interpreter on its way (a look-up that
// compares, a parent asked of an element whose class replaces it).
#pragma once
#include <cstddef>
#include <type_traits>
#include <utility>

#include "value/object.h"

namespace kiv {

/// An owning reference to what an operation found. Code that ran inside the operation (a comparison,
/// a text form, a replaced method) may have dropped every other hold on it, so the answer holds it
/// itself, and the caller keeps the answer for as long as it uses what it found.
///
/// No raw pointer or reference comes out of a temporary answer: `Element *e = find(...)` and
/// `find(...)->field` do not compile, since the answer, and with it possibly the object, would go at
/// the end of the statement. Keep the answer (`Held<Element> e = find(...)`, or `auto`), then use it.
template <class T> class Held {
public:
    Held() = default;
    Held(std::nullptr_t) {}
    Held(T *p) : ref_(p) {}
    Held(Ref<T> r) : ref_(std::move(r)) {}
    template <class U>
    requires(std::is_convertible_v<U *, T *> && !std::is_same_v<U, T>) Held(const Held<U> &o) : ref_(o.get()) {}

    T *get() const & { return const_cast<T *>(static_cast<const T *>(ref_.get())); }
    T *get() const && = delete;
    T *operator->() const & { return get(); }
    T *operator->() const && = delete;
    T &operator*() const & { return *get(); }
    T &operator*() const && = delete;
    explicit operator bool() const { return ref_.get() != nullptr; }

    friend bool operator==(const Held &a, const T *b) { return a.ref_.get() == b; }
    friend bool operator==(const Held &a, const Held &b) { return a.ref_.get() == b.ref_.get(); }

private:
    Ref<T> ref_;
};

}  // namespace kiv
