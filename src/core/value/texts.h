// Text operations of the interpreter that the core needs beyond `str` and `repr`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// The upper-case form of a UTF-8 text, exactly as the interpreter's `str.upper()` gives it for every
/// script (`ß` gives "SS", `ǆ` gives "Ǆ").
std::string upper_text(std::string_view s);
/// The lower-case form of a UTF-8 text, exactly as the interpreter's `str.lower()` gives it (the Kelvin
/// sign gives "k", `İ` gives "i̇", a capital sigma that ends a word gives "ς").
std::string lower_text(std::string_view s);
/// Appends the UTF-8 encoding of code point `c`.
void put_utf8(std::string &out, uint32_t c);
/// Reads decimal text as the interpreter's `int()` does: blanks around, one optional sign, digits
/// with single underscores between two of them, digits and blanks of any script; nullopt for
/// anything else and for a number past 64 bits.
std::optional<int64_t> parse_decimal(std::string_view text);

}  // namespace kiv
