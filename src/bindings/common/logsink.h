// The core's log sink over the interpreter's logging tree, with the task-log fast road.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "log/log.h"

namespace kiv::py {

namespace nb = nanobind;

/// Installs the sink once per process; later calls do nothing.
KIV_PY_API void install_log_sink();

/// The Python logger named `name` (cached until the interpreter runs its exit functions).
KIV_PY_API nb::object python_logger(std::string_view name);
/// The interpreter's `isEnabledFor` of that logger, read from the logger's own cache when it can.
KIV_PY_API bool python_logger_enabled(std::string_view name, log::Level level);

/// When every handler that a record of `level` on `name` would reach is a task-log handler that
/// writes lines in the core's own format, appends their writers to `out` and returns true; the
/// caller then writes the line itself. Returns false when any other handler or a filter is on the
/// way, or when no handler at all would take the record.
KIV_PY_API bool task_log_route(std::string_view name, log::Level level, std::vector<log::TaskLogWriter *> &out);

/// Drops every cached route (and the logging objects it holds). Routes are worked out again as
/// records come.
KIV_PY_API void forget_task_log_routes();

/// Emits one record: straight to the task-log writers when `task_log_route` allows, else through
/// the Python logger with `fmt % arg` left to the logging facility (`arg` may be null: no args;
/// `fmt` may be null: the record's text is `formatted` itself).
KIV_PY_API void emit_record(std::string_view name, log::Level level, nb::handle fmt, nb::handle arg,
                            std::string_view formatted);

}  // namespace kiv::py
