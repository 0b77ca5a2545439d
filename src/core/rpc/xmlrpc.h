// XML-RPC codec: method calls and responses to and from core values, shared by server and client.
#pragma once
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "value/value.h"

namespace kiv::rpc {

/// Caps applied while parsing; a document over a cap is refused before or while it is read.
struct Limits {
    size_t max_body = 32u << 20;  ///< bytes of the whole document
    int max_depth = 64;           ///< XML element nesting
};

/// A document that is not acceptable XML-RPC (malformed, refused construct, over a cap).
class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Call {
    std::string method;
    std::vector<Value> params;
};

struct Fault {
    int code = 0;
    std::string message;
};

struct Response {
    std::optional<Fault> fault;  ///< set for a fault response; `value` is then none
    Value value;
};

/// Parses a `methodCall` document. Throws ParseError.
Call parse_call(std::string_view body, const Limits &limits = {});
/// Parses a `methodResponse` document (one parameter or a fault). Throws ParseError.
Response parse_response(std::string_view body, const Limits &limits = {});

/// Appends a `methodCall` document.
void encode_call(std::string &out, std::string_view method, const std::vector<Value> &params);
/// Appends a `methodResponse` document with one parameter.
void encode_response(std::string &out, const Value &result);
/// Appends a fault `methodResponse` document.
void encode_fault(std::string &out, int code, std::string_view message);
/// Appends one `<value>` element. Integers beyond 32 bits become `<i8>`; a value without an
/// XML-RPC form (time span, element, type, foreign) is written as its text form; text that is
/// not valid UTF-8 or holds characters XML 1.0 forbids is written with U+FFFD in their place.
void encode_value(std::string &out, const Value &v);

}  // namespace kiv::rpc
