// Native errors: the six argument errors and the server errors with their fault codes.
#pragma once
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "value/value.h"

namespace kiv {

enum class ArgErrorKind : uint8_t {
    MissingArg, TypeMismatch, DictInvalidKey, StrInvalidOption, DictMissingMandatoryKey, InvalidArgument
};

/// Class name of an argument error kind, as the Python classes are named.
std::string_view arg_error_name(ArgErrorKind k);

/// Message builders shared by the native errors and the Python classes. Every piece is already
/// in its text form; `items` are the text forms of the members of a collection, joined by ", ".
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

/// Fault codes of the server errors.
enum class FaultCode : int {
    KivReportError = 100, TestscriptNotFound, TestcaseNotFound, SubTestNotFound, InvalidOptionError,
    UnknownParentPIDError, UnknownParentClientError, UnknownPIDError, UnknownClientError,
    NoConnectionError, ServerNotStarted, InvalidOperationError,
};
constexpr int kFirstFaultCode = 100, kLastFaultCode = 111;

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

}  // namespace kiv
