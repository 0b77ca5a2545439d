// The test-management port: the core's records, results file and upload, reached in the package
// tavrin.halvren.vanta.
#pragma once
#include "common/common.h"

namespace kiv::py {

/// Installs the port of the test-management package into the core; idempotent.
KIV_PY_API void install_vanta_port();

}  // namespace kiv::py
