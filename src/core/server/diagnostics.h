// The diagnostics report and the script report: snapshots of the report tree answered as nested
// dictionaries, built fresh on every request; the tree is only read.
#pragma once
#include "element/element.h"
#include "server/method.h"
#include "value/value.h"

namespace kiv::server {

/// The diagnostics area's table: generate_diagnostics_report and generate_script_report.
const MethodTable &diagnostics_methods();

/// The diagnostics report of a test suite: {"suite": ..., "jobrun": [...]}; none when the suite has
/// no job run.
Value diagnostics_report(const Element &suite);
/// The script report of a job run: {"jobrun": [...]}.
Value script_report(const Element &jobrun);

}  // namespace kiv::server
