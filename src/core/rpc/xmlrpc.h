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
    int max_depth = 64;  ///< XML element nesting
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

/// Writes XML-RPC values at the end of a text as a caller walks its own data, in the layout of
/// `encode_value` (each value followed by a line feed), so that an answer is written straight into
/// the reply without being built as a value first. Calls must nest: a struct's members each get
/// `member` and then one value.
class Writer {
public:
    explicit Writer(std::string &out) : out_(out) {}
    void begin_struct();
    /// Names the next member of the open struct; its value is written next.
    void member(std::string_view name);
    void end_struct();
    void begin_array();
    void end_array();
    /// One whole value; containers are walked without recursion.
    void value(const Value &v);
    /// A string value.
    void text(std::string_view s);
    /// Bytes of the text so far.
    size_t written() const { return out_.size(); }
    /// Bytes the text takes before its buffer must grow.
    size_t room() const { return out_.capacity() - out_.size(); }
    /// About `more` bytes are still to come: when the text has less room left, room for them and
    /// a quarter more is made at once, so that a large answer is not copied from one buffer to the
    /// next as it grows. A hint: room that cannot be had is not an error, the text then grows as
    /// it goes. Room already there is kept as it is (the buffer does not move).
    void expect(size_t more);

private:
    void scalar(const Value &v);
    /// After a value: the line feed, and the end of the member that it was the value of.
    void done();
    std::string &out_;
    std::vector<bool> in_struct_;  ///< per open container: whether it is a struct
};

/// The prologue and epilogue of a `methodResponse` with one parameter: a Writer writes the value
/// in between.
constexpr std::string_view kResponseHead = "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n";
constexpr std::string_view kResponseTail = "</param>\n</params>\n</methodResponse>\n";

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
/// `s` as a peer reads it back from any text or member name written here: invalid UTF-8 and
/// characters that XML 1.0 forbids replaced by U+FFFD, as the writers replace them. Texts that differ
/// only there reach the peer as one, so answers keyed by text name their members by this form.
std::string wire_text(std::string_view s);

}  // namespace kiv::rpc
