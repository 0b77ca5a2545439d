// Text operations of the interpreter that the core needs beyond `str` and `repr`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// The upper-case form of a UTF-8 text for Latin, Greek and Cyrillic letters (`ß` gives "SS", as the
/// interpreter makes it); other characters stay as they are.
std::string upper_text(std::string_view s);
/// Parses optional blanks, an optional sign and decimal digits; nullopt for anything else.
std::optional<int64_t> parse_decimal(std::string_view text);

}  // namespace kiv
