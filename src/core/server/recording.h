// Result recording and the counting of results into the summaries, the init-info and run-info
// setters, and the run-info markers: the requests that fill in the report tree once its contexts
// are open. Every request is checked whole before anything in the tree changes.
#pragma once
#include "server/method.h"

namespace kiv::server {

/// The recording area's table: set_result, set_sectiontype, the setters and the markers.
const MethodTable &recording_methods();

}  // namespace kiv::server
