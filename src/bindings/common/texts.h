// Text forms of Python objects, as the error messages and logs need them.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace kiv::py {

namespace nb = nanobind;

/// The Python text of the UTF-8 `s`. A text that cannot be made (no memory) raises the interpreter's
/// own error, where `nb::str(data, size)` would raise a RuntimeError of its own in its place.
KIV_PY_API nb::str utf8_str(std::string_view s);
/// The interpreter's `str` of `h`, as UTF-8 (lone surrogates replaced).
KIV_PY_API std::string text(nb::handle h);
/// The interpreter's `repr` of `h`, as UTF-8.
KIV_PY_API std::string repr_text(nb::handle h);
/// The text form of each item of a collection, in iteration order. A collection that cannot be
/// iterated raises TypeError as the interpreter's text join would.
KIV_PY_API std::vector<std::string> item_texts(nb::handle coll);

/// Whether `value` is a text holding a lone surrogate; runs no Python code.
KIV_PY_API bool has_lone_surrogate(nb::handle value);
/// Refuses `value` when it is a text holding a lone surrogate (ValueError), as `call` would take it
/// as `what` (`'tcid'`, `key 'k'`): such a text has no UTF-8 form, so stored it would become U+FFFD,
/// and two ids or keys that differ only there would meet as one.
KIV_PY_API void refuse_lone_surrogate(std::string_view call, std::string_view what, nb::handle value);
/// `refuse_lone_surrogate` for each key (as `key '…'`) and each value (as `'key'`) of `mapping`, a
/// dictionary that `call` takes as a request; anything else is left alone.
KIV_PY_API void refuse_lone_surrogates_in(std::string_view call, nb::handle mapping);

}  // namespace kiv::py
