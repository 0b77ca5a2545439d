// The reference counter shared by core objects and their Python wrappers; compiled once, here.
#include <nanobind/intrusive/counter.inl>
