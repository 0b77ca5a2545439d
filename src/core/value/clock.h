// The clock of the time stamps, and the text forms of date-times and time spans that reports use.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "value/value.h"

namespace kiv {

/// The current local date-time with microseconds (`get_time`).
DateTime now();
/// Fixes the clock at `t` until called with nullopt; for tests of time stamps.
void set_fixed_time(std::optional<DateTime> t);

/// `d` formatted by `fmt` with the interpreter's `strftime` directives.
std::string format_datetime(const DateTime &d, std::string_view fmt);
/// Text of a time span in the reports: the interpreter's text form (`1 day, 0:00:02`).
std::string format_timedelta(const TimeSpan &t);

}  // namespace kiv
