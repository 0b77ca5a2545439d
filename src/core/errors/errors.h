// Native errors and their message table: the single source of every error's name, code,
// constructor parameters and text, for the core and for the Python classes alike.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/assert.h"
#include "errors/interrupt.h"
#include "value/value.h"

namespace kiv {

// --- the message table ------------------------------------------------------------------------

/// How a constructor parameter of an error is written into the error's message.
enum class MessagePiece : uint8_t {
    Text,  ///< the interpreter's `str` of the value
    Joined,  ///< the `str` of each item of the collection, joined by kJoinSeparator
    Percent,  ///< printf-style "%s" with the value as right operand: a one-item tuple gives its item
};

/// Default of a constructor parameter of the Python class.
enum class ParamDefault : uint8_t { Required, EmptyText, Zero, None };

/// Separator of the items of a MessagePiece::Joined parameter.
inline constexpr std::string_view kJoinSeparator = ", ";

/// One constructor parameter of an error class.
struct ErrorParam {
    const char *name = nullptr;  ///< keyword name; null ends the list
    ParamDefault dflt = ParamDefault::Required;
    MessagePiece piece = MessagePiece::Text;
};

inline constexpr size_t kMaxErrorParams = 4;

/// One error class. Its message is the template `text` with `{param}` replaced by that parameter's
/// piece and `{{`, `}}` standing for literal braces.
struct ErrorSpec {
    const char *name;  ///< class name, as Python and the fault texts show it
    int code;  ///< XML-RPC fault code; 0 for an argument error
    std::array<ErrorParam, kMaxErrorParams> params;
    std::string_view text;
    const char *doc;  ///< documentation of the Python class

    /// Number of constructor parameters.
    constexpr size_t arity() const {
        size_t n = 0;
        while (n < params.size() && params[n].name) ++n;
        return n;
    }
};

/// The six argument errors, in ArgErrorKind order.
inline constexpr ErrorSpec kArgErrors[] = {
    {"MissingArgError",
     0,
     {{{"arg", ParamDefault::EmptyText, MessagePiece::Percent}}},
     "Argument {arg} not provided",
     "A mandatory argument is absent."},
    {"TypeMismatchError",
     0,
     {{{"expecting", ParamDefault::EmptyText},
       {"got", ParamDefault::EmptyText},
       {"var_name", ParamDefault::EmptyText}}},
     "Expecting {expecting}, Got {got}, for {var_name}",
     "A value has none of the allowed types."},
    {"DictInvalidKeyError",
     0,
     {{{"k", ParamDefault::EmptyText},
       {"dict_name", ParamDefault::EmptyText},
       {"valid_keys", ParamDefault::None, MessagePiece::Joined}}},
     "The provided key '{k}' is not valid.\nDictionary '{dict_name}' can only accept {valid_keys}",
     "A dictionary holds a key that is not allowed."},
    {"StrInvalidOptionError",
     0,
     {{{"k", ParamDefault::EmptyText},
       {"str_name", ParamDefault::EmptyText},
       {"valid_keys", ParamDefault::None, MessagePiece::Joined}}},
     "The provided value '{k}' is not valid.\nThe value of string '{str_name}' should be in {{{valid_keys}}}",
     "A text is not one of the allowed values."},
    {"DictMissingMandatoryKeyError",
     0,
     {{{"k", ParamDefault::EmptyText},
       {"dict_name", ParamDefault::EmptyText},
       {"mand_keys", ParamDefault::None, MessagePiece::Joined}}},
     "Keys {mand_keys} are mandatory for dictionary {dict_name}.\nKey {k} was not provided.",
     "A dictionary lacks a mandatory key."},
    {"InvalidArgumentError",
     0,
     {{{"arg_name", ParamDefault::Required}, {"accepted_args", ParamDefault::Required, MessagePiece::Joined}}},
     "API accepts only the following arguments: [{accepted_args}].\nArgument '{arg_name}' is invalid.",
     "A restricted check met an argument name outside the definition list."},
};

/// The server errors, in code order from 100. The first is the base of the others and has no text
/// of its own; every other one also takes a last parameter `message`, which replaces the text.
inline constexpr ErrorSpec kServerErrors[] = {
    {"KivReportError", 100, {}, "", "Base of the report server's errors; an XML-RPC fault with a fixed code."},
    {"TestscriptNotFound", 101, {}, "Test script not found", "No enclosing test script."},
    {"TestcaseNotFound",
     102,
     {{{"tcid", ParamDefault::Zero, MessagePiece::Percent}}},
     "Testcase with ID {tcid} not found",
     "No test case with the given id."},
    {"SubTestNotFound",
     103,
     {{{"subtcid", ParamDefault::Zero, MessagePiece::Percent}}},
     "Subtest with ID {subtcid} not found",
     "No subtest with the given id."},
    {"InvalidOptionError",
     104,
     {},
     "Invalid option for a certain field/element",
     "An option outside its allowed values."},
    {"UnknownParentPIDError",
     105,
     {{{"pid", ParamDefault::Zero}, {"ppid", ParamDefault::Zero}, {"host", ParamDefault::None}}},
     "Client (host: {host}, pid: {ppid}) parent of Client (host: {host}, pid: {pid}) not registered with "
     "KivReport ContextStack",
     "The parent process of a client is not registered."},
    {"UnknownParentClientError",
     106,
     {{{"host", ParamDefault::None},
       {"pid", ParamDefault::Zero},
       {"parenthost", ParamDefault::None},
       {"parentpid", ParamDefault::Zero}}},
     "Client (host: {parenthost}, pid: {parentpid}) parent of Client (host: {host}, pid: {pid}) not registered "
     "with the server (or has been terminated).",
     "The parent client of a client is not registered or was terminated."},
    {"UnknownPIDError",
     107,
     {{{"pid", ParamDefault::Zero}}},
     "Could not find a registered client with pid={pid} in KivReport ContextStack",
     "No registered client with the given pid."},
    {"UnknownClientError",
     108,
     {{{"host", ParamDefault::None}, {"pid", ParamDefault::Zero}}},
     "Client (host: {host}, pid: {pid}) not registered with the server (or has been terminated).",
     "A client that is not registered or was terminated."},
    {"NoConnectionError",
     109,
     {{{"port", ParamDefault::Zero}, {"client_pid", ParamDefault::Zero}}},
     "Client process {client_pid} is not connected to server localhost:{port}",
     "The client cannot reach the server."},
    {"ServerNotStarted",
     110,
     {},
     "Server could not be started. KivReport server will not be started",
     "The server process did not report its port in time."},
    {"InvalidOperationError",
     111,
     {{{"host", ParamDefault::None}, {"pid", ParamDefault::Zero}, {"msg", ParamDefault::None}}},
     "In process {pid} on {host}: {msg}",
     "A request in the wrong context."},
};

namespace detail {

inline constexpr size_t kNoParam = size_t(-1);  ///< a token without a parameter (the end)
inline constexpr size_t kBadParam = size_t(-2);  ///< a malformed or unknown piece

/// Literal text up to the next piece, and that piece's parameter index.
struct Token {
    std::string_view literal;
    size_t param = kNoParam;
    size_t next = 0;  ///< where the following token starts
};

constexpr size_t param_index(const ErrorSpec &spec, std::string_view name) {
    for (size_t i = 0; i < spec.arity(); ++i)
        if (std::string_view(spec.params[i].name) == name) return i;
    return kBadParam;
}

/// The token that starts at `at` (at < spec.text.size()).
constexpr Token next_token(const ErrorSpec &spec, size_t at) {
    std::string_view t = spec.text;
    size_t brace = t.find_first_of("{}", at);
    if (brace == std::string_view::npos) return {t.substr(at), kNoParam, t.size()};
    if (brace > at) return {t.substr(at, brace - at), kNoParam, brace};
    if (brace + 1 < t.size() && t[brace + 1] == t[brace]) return {t.substr(brace, 1), kNoParam, brace + 2};
    if (t[brace] == '}') return {{}, kBadParam, t.size()};
    size_t close = t.find('}', brace);
    if (close == std::string_view::npos) return {{}, kBadParam, t.size()};
    return {{}, param_index(spec, t.substr(brace + 1, close - brace - 1)), close + 1};
}

/// Every piece names a parameter, braces pair up, and every parameter is used.
constexpr bool well_formed(const ErrorSpec &spec) {
    std::array<bool, kMaxErrorParams> used{};
    for (size_t at = 0; at < spec.text.size();) {
        Token tok = next_token(spec, at);
        if (tok.param == kBadParam) return false;
        if (tok.param != kNoParam) used[tok.param] = true;
        at = tok.next;
    }
    for (size_t i = 0; i < spec.arity(); ++i)
        if (!used[i]) return false;
    return true;
}

}  // namespace detail

/// Walks the template of `spec` in order: `literal(text)` for each run of literal text (a doubled
/// brace gives one brace), `param(i)` for each piece naming parameter i.
template <class L, class P> void walk_template(const ErrorSpec &spec, L &&literal, P &&param) {
    for (size_t at = 0; at < spec.text.size();) {
        detail::Token tok = detail::next_token(spec, at);
        KIV_ASSERT(tok.param != detail::kBadParam, "message templates are checked at compile time");
        if (!tok.literal.empty()) literal(tok.literal);
        if (tok.param != detail::kNoParam) param(tok.param);
        at = tok.next;
    }
}

/// The message of `spec`. `piece(i)` gives the text of parameter i as a std::string; it is called
/// once per parameter, in the order in which the template first names them, which is the order in
/// which the Python classes convert their parameters (and so decides which conversion error wins).
template <class F> std::string render_message(const ErrorSpec &spec, F &&piece) {
    std::array<std::optional<std::string>, kMaxErrorParams> texts;
    std::string out;
    walk_template(
        spec, [&](std::string_view lit) { out += lit; },
        [&](size_t i) {
            if (!texts[i]) texts[i] = piece(i);
            out += *texts[i];
        });
    return out;
}

/// The message of `spec` from the texts of its parameters, in parameter order.
std::string render_message(const ErrorSpec &spec, std::initializer_list<std::string_view> pieces);
/// The text of a native value as the piece `p` of a message.
std::string piece_text(const Value &v, MessagePiece p);
/// Items joined by kJoinSeparator.
std::string join_texts(const std::vector<std::string> &items);

// --- argument errors --------------------------------------------------------------------------

enum class ArgErrorKind : uint8_t {
    MissingArg,
    TypeMismatch,
    DictInvalidKey,
    StrInvalidOption,
    DictMissingMandatoryKey,
    InvalidArgument
};

/// The table row of an argument error kind.
inline const ErrorSpec &spec_of(ArgErrorKind k) { return kArgErrors[size_t(k)]; }
/// Class name of an argument error kind, as the Python classes are named.
std::string_view arg_error_name(ArgErrorKind k);

/// Message builders for callers that hold the pieces as text already; `valid`, `mand` and
/// `accepted` are the text forms of the members of a collection.
namespace argmsg {
std::string missing_arg(std::string_view arg);
std::string type_mismatch(std::string_view expecting, std::string_view got, std::string_view var_name);
std::string dict_invalid_key(std::string_view k, std::string_view dict_name, const std::vector<std::string> &valid);
std::string str_invalid_option(std::string_view k, std::string_view str_name, const std::vector<std::string> &valid);
std::string dict_missing_mandatory_key(std::string_view k, std::string_view dict_name,
                                       const std::vector<std::string> &mand);
std::string invalid_argument(std::string_view arg_name, const std::vector<std::string> &accepted);
}  // namespace argmsg

/// An argument error raised by the core's checker. `args` are the constructor arguments of the
/// matching Python class, in order, so the binding can raise that class with the same `args`.
class ArgumentError : public std::exception {
public:
    /// The message is made from `args` by the table, as the Python class makes it.
    ArgumentError(ArgErrorKind kind, std::vector<Value> args);
    /// For a caller that built the message already; it must be the one the table gives for `args`.
    ArgumentError(ArgErrorKind kind, std::vector<Value> args, std::string message)
        : kind_(kind), args_(std::move(args)), message_(std::move(message)) {}
    ArgErrorKind kind() const { return kind_; }
    const std::vector<Value> &args() const { return args_; }
    const std::string &message() const { return message_; }
    /// The interpreter's text form of the error: `Class(args...): message`.
    std::string text() const;
    const char *what() const noexcept override { return message_.c_str(); }

private:
    ArgErrorKind kind_;
    std::vector<Value> args_;
    std::string message_;
};

// --- server errors ----------------------------------------------------------------------------

/// Fault codes of the server errors.
enum class FaultCode : int {
    KivReportError = 100,
    TestscriptNotFound,
    TestcaseNotFound,
    SubTestNotFound,
    InvalidOptionError,
    UnknownParentPIDError,
    UnknownParentClientError,
    UnknownPIDError,
    UnknownClientError,
    NoConnectionError,
    ServerNotStarted,
    InvalidOperationError,
};
constexpr int kFirstFaultCode = 100, kLastFaultCode = 111;

/// The table row of a fault code (100..111); null for any other code.
const ErrorSpec *server_error_spec(int code);
/// Class name of a fault code (100..111); empty for any other code.
std::string_view fault_class_name(int code);
/// Code of a class name, or 0 when the name has none.
int fault_code_of(std::string_view class_name);

/// Default texts of the server errors; each piece already in its text form.
namespace faultmsg {
std::string testscript_not_found();
std::string testcase_not_found(std::string_view tcid);
std::string subtest_not_found(std::string_view subtcid);
std::string invalid_option();
std::string unknown_parent_pid(std::string_view pid, std::string_view ppid, std::string_view host);
std::string unknown_parent_client(std::string_view host, std::string_view pid, std::string_view parenthost,
                                  std::string_view parentpid);
std::string unknown_pid(std::string_view pid);
std::string unknown_client(std::string_view host, std::string_view pid);
std::string no_connection(std::string_view port, std::string_view client_pid);
std::string server_not_started();
std::string invalid_operation(std::string_view host, std::string_view pid, std::string_view msg);
}  // namespace faultmsg

/// A server error: travels to clients as an XML-RPC fault with its code and text.
class ServerError : public std::exception {
public:
    ServerError(FaultCode code, std::string message) : code_(int(code)), message_(std::move(message)) {}
    int code() const { return code_; }
    std::string_view class_name() const { return fault_class_name(code_); }
    const std::string &message() const { return message_; }
    const char *what() const noexcept override { return message_.c_str(); }

private:
    int code_;
    std::string message_;
};

// --- failures the interpreter names ---------------------------------------------------------

/// A failure that the interpreter would raise as one of its own classes (TypeError, KeyError, ...),
/// where the core stands in for Python code: Python callers get that class with the text, remote
/// callers fault 1 with `<class 'type_path'>:text`, as the interpreter's server writes an exception.
class RemoteError : public std::runtime_error {
public:
    RemoteError(std::string type_path, std::string message)
        : std::runtime_error(message), type_path_(std::move(type_path)) {}
    /// Dotted class path; builtins go without a module (`TypeError`).
    const std::string &type_path() const { return type_path_; }

private:
    std::string type_path_;
};

/// The interpreter's text form (`str`) of the Python error that `e` becomes: an argument error's
/// `Class(args...): message`, a server error's quoted fault string (the fault base's `str` is its
/// representation), any other error's message.
std::string error_text(const std::exception &e);

}  // namespace kiv
