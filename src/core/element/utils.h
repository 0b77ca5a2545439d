// The package utilities that element operations and the server call: clock, file facts, texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "value/value.h"

namespace kiv {

/// The current local date-time with microseconds (`get_time`).
DateTime now();
/// Fixes the clock at `t` until called with nullopt; for tests of time stamps.
void set_fixed_time(std::optional<DateTime> t);

/// Size in bytes of the file at `path`; throws std::system_error when it cannot be examined.
int64_t get_file_size(const std::string &path);
/// Name of the file at `path`: the part after the last '/' ("" for "" or a path ending in '/').
std::string get_file_name(std::string_view path);
/// Text of a time span in the reports: the interpreter's text form (`1 day, 0:00:02`).
std::string format_timedelta(const TimeSpan &t);
/// Parent process id of `pid` as decimal text; throws std::invalid_argument for a pid that is not a
/// positive decimal number, std::system_error when the process cannot be read.
std::string get_ppid(std::string_view pid);
/// `d` formatted by `fmt` with the interpreter's `strftime` directives.
std::string format_datetime(const DateTime &d, std::string_view fmt);
/// The upper-case form of a UTF-8 text, exactly as the interpreter's `str.upper()` gives it for every
/// script (`ß` gives "SS", `ǆ` gives "Ǆ").
std::string upper_text(std::string_view s);
/// Appends the UTF-8 encoding of code point `c`.
void put_utf8(std::string &out, uint32_t c);
/// The entry `key` of a mapping: a dictionary, or a foreign mapping whose keys are not all texts;
/// nullopt when there is none or `m` is no mapping.
std::optional<Value> mapping_entry(const Value &m, std::string_view key);
/// Parses optional blanks, an optional sign and decimal digits; nullopt for anything else.
std::optional<int64_t> parse_decimal(std::string_view text);

}  // namespace kiv
