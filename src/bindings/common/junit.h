// The JUnit-writer port of the core, implemented with the junit-xml library.
#pragma once
#include "common/common.h"

namespace kiv::py {

/// Installs the junit-xml writer for the core's JUnit documents (once; later calls do nothing).
KIV_PY_API void install_junit_writer();

}  // namespace kiv::py
