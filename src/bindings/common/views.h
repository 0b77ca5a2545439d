// The views of list and dictionary fields.
#pragma once
#include <nanobind/nanobind.h>

#include "common/common.h"

namespace kiv::py {

/// Binds `_FieldList` and `_FieldDict` into `m`: the Python objects of the core's lists and
/// dictionaries, registered as mutable sequence and mapping.
KIV_PY_API void bind_views(nb::module_ &m);

}  // namespace kiv::py
