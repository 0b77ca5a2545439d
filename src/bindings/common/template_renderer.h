// The core's template port over Jinja2.
#pragma once
#include "common/common.h"

namespace kiv::py {

/// Installs the Jinja2 renderer as the log view's template port, binding the class of the page's
/// log entries in `scope` on the first call; idempotent. Imports Jinja2, so it fails (ImportError)
/// where Jinja2 is missing.
KIV_PY_API void install_template_renderer(nb::module_ &scope);

}  // namespace kiv::py
