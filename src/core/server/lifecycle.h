// The section lifecycle: every start and stop request of a context, from the test suite down to
// steps, handler sections, kiv-handlers and the clean section. Children are found by id through
// their containers' own indexes.
#pragma once
#include <string>
#include <string_view>

#include "element/element.h"
#include "server/method.h"

namespace kiv::server {

/// The lifecycle area's table: every start_* and stop_* request, and the internal stop of a handler
/// section that the forced closing uses.
const MethodTable &lifecycle_methods();

}  // namespace kiv::server
