// Result recording and the counting of results into the summaries, the init-info and run-info
// setters, and the run-info markers: the requests that fill in the report tree once its contexts
// are open. Every request is checked whole before anything in the tree changes.
#pragma once
#include "element/element.h"
#include "server/method.h"

namespace kiv::server {

class Runner;

/// The recording area's table: set_result, set_sectiontype, the setters and the markers.
const MethodTable &recording_methods();

/// The one way a result reaches a context: stores `result` (a result dictionary; nil stands for an
/// empty one) on `ctx`'s result element with its word lower-cased, and moves the context's count in
/// the summaries of its test script and of the suite to that word. Checked whole first: a failure
/// changes nothing. `ctx` must be linked into the tree, so that its test script is found.
void record_result(Runner &r, const Value &ctx, const Value &result);

/// `ctx.set_args(kw)`, where a "result" among the keys goes through `record_result`: every key is
/// checked before anything changes, so the stored result and its count never part.
void set_args_recording(Runner &r, Element &ctx, const Dict &kw);

}  // namespace kiv::server
