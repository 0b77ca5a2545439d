// The queries of a running run: summaries and results of the caller's context or of the whole run,
// the test summaries and rerun information of every test script, and the task-log search. They read
// the live tree and change nothing.
#pragma once
#include "element/element.h"
#include "server/method.h"

namespace kiv::server {

/// The queries area's table: the remote queries and the internal look-ups they share.
const MethodTable &query_methods();

/// The nearest test script at or above `ctx` (a context value, or none); throws the server's
/// TestscriptNotFound when there is none.
Held<Element> find_parent_testscript(const Value &ctx);

/// The summary of one common section, test case or subtest: uid, name, description, path, module,
/// result and its sections (by start time) with their step trees. Walks the steps without recursion.
Value summary_information(const Element &obj);

}  // namespace kiv::server
