// The remote method that writes the HTML log view of a run into a file the caller names.
#pragma once
#include "server/method.h"

namespace kiv::server {

/// The log view area's table: `generate_html_logs`.
const MethodTable &logview_methods();

}  // namespace kiv::server
