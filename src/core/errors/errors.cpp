#include "errors/errors.h"

#include <array>

namespace kiv {

namespace {

constexpr std::array<std::string_view, 6> kArgErrorNames = {
    "MissingArgError", "TypeMismatchError", "DictInvalidKeyError", "StrInvalidOptionError",
    "DictMissingMandatoryKeyError", "InvalidArgumentError"};

constexpr std::array<std::string_view, 12> kFaultNames = {
    "KivReportError", "TestscriptNotFound", "TestcaseNotFound", "SubTestNotFound", "InvalidOptionError",
    "UnknownParentPIDError", "UnknownParentClientError", "UnknownPIDError", "UnknownClientError",
    "NoConnectionError", "ServerNotStarted", "InvalidOperationError"};

std::string join(const std::vector<std::string> &items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out;
}

template <typename... P> std::string cat(const P &...parts) {
    std::string out;
    (out.append(std::string_view(parts)), ...);
    return out;
}

}  // namespace

std::string_view arg_error_name(ArgErrorKind k) { return kArgErrorNames[size_t(k)]; }

namespace argmsg {
std::string missing_arg(std::string_view arg) { return cat("Argument ", arg, " not provided"); }
std::string type_mismatch(std::string_view expecting, std::string_view got, std::string_view var_name) {
    return cat("Expecting ", expecting, ", Got ", got, ", for ", var_name);
}
std::string dict_invalid_key(std::string_view k, std::string_view dict_name, const std::vector<std::string> &valid) {
    return cat("The provided key '", k, "' is not valid.\nDictionary '", dict_name, "' can only accept ", join(valid));
}
std::string str_invalid_option(std::string_view k, std::string_view str_name, const std::vector<std::string> &valid) {
    return cat("The provided value '", k, "' is not valid.\nThe value of string '", str_name, "' should be in {",
               join(valid), "}");
}
std::string dict_missing_mandatory_key(std::string_view k, std::string_view dict_name,
                                       const std::vector<std::string> &mand) {
    return cat("Keys ", join(mand), " are mandatory for dictionary ", dict_name, ".\nKey ", k, " was not provided.");
}
std::string invalid_argument(std::string_view arg_name, const std::vector<std::string> &accepted) {
    return cat("API accepts only the following arguments: [", join(accepted), "].\nArgument '", arg_name,
               "' is invalid.");
}
}  // namespace argmsg

std::string ArgumentError::text() const {
    std::string out(arg_error_name(kind_));
    out += '(';
    for (size_t i = 0; i < args_.size(); ++i) {
        if (i) out += ", ";
        out += args_[i].repr();
    }
    out += "): ";
    out += message_;
    return out;
}

std::string_view fault_class_name(int code) {
    if (code < kFirstFaultCode || code > kLastFaultCode) return {};
    return kFaultNames[size_t(code - kFirstFaultCode)];
}

int fault_code_of(std::string_view class_name) {
    for (size_t i = 0; i < kFaultNames.size(); ++i)
        if (kFaultNames[i] == class_name) return kFirstFaultCode + int(i);
    return 0;
}

namespace faultmsg {
std::string testscript_not_found() { return "Test script not found"; }
std::string testcase_not_found(std::string_view tcid) { return cat("Testcase with ID ", tcid, " not found"); }
std::string subtest_not_found(std::string_view subtcid) { return cat("Subtest with ID ", subtcid, " not found"); }
std::string invalid_option() { return "Invalid option for a certain field/element"; }
std::string unknown_parent_pid(std::string_view pid, std::string_view ppid, std::string_view host) {
    return cat("Client (host: ", host, ", pid: ", ppid, ") parent of Client (host: ", host, ", pid: ", pid,
               ") not registered with KivReport ContextStack");
}
std::string unknown_parent_client(std::string_view host, std::string_view pid, std::string_view parenthost,
                                  std::string_view parentpid) {
    return cat("Client (host: ", parenthost, ", pid: ", parentpid, ") parent of Client (host: ", host, ", pid: ", pid,
               ") not registered with the server (or has been terminated).");
}
std::string unknown_pid(std::string_view pid) {
    return cat("Could not find a registered client with pid=", pid, " in KivReport ContextStack");
}
std::string unknown_client(std::string_view host, std::string_view pid) {
    return cat("Client (host: ", host, ", pid: ", pid, ") not registered with the server (or has been terminated).");
}
std::string no_connection(std::string_view port, std::string_view client_pid) {
    return cat("Client process ", client_pid, " is not connected to server localhost:", port);
}
std::string server_not_started() { return "Server could not be started. KivReport server will not be started"; }
std::string invalid_operation(std::string_view host, std::string_view pid, std::string_view msg) {
    return cat("In process ", pid, " on ", host, ": ", msg);
}
}  // namespace faultmsg

}  // namespace kiv
