// Content codings of request bodies: the server decodes gzip, as the interpreter's XML-RPC server
// does, and refuses any other coding.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::http {

enum class Coding { Identity, Gzip, Unsupported };

/// The coding a `Content-Encoding` value names (absent or empty: identity). A list of codings is
/// unsupported.
Coding coding_of(std::string_view header_value);

enum class Inflated { Ok, TooLarge, Corrupt };

/// Decodes a gzip body into `out`, stopping as soon as it would exceed `max` bytes. Members after
/// the first are decoded too; trailing bytes that are not a member make the body corrupt.
Inflated gunzip(std::string_view in, size_t max, std::string &out);

}  // namespace kiv::http
