// The one table of remote methods. The XML-RPC dispatcher and the Python class KivRunner both read
// it, so the two doors cannot drift apart. A later area adds a method with one line at load time:
//
//     static const kiv::server::MethodRegistration reg{"start_testcase", kwargs_method(&start_testcase)};
#pragma once
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "value/value.h"

namespace kiv::server {

class Runner;
using Params = std::vector<Value>;
using MethodFn = std::function<Value(Runner &, Params &)>;

enum class Traced : bool { No = false, Yes = true };

struct RemoteMethod {
    std::string name;
    MethodFn fn;
    Traced traced = Traced::Yes;
    std::string help;
};

class Registry {
public:
    static Registry &instance();
    /// Adds or replaces a method by name.
    void add(RemoteMethod m);
    const RemoteMethod *find(std::string_view name) const;
    const std::vector<RemoteMethod> &all() const { return methods_; }

private:
    std::vector<RemoteMethod> methods_;
};

struct MethodRegistration {
    MethodRegistration(std::string name, MethodFn fn, Traced traced = Traced::Yes, std::string help = {}) {
        Registry::instance().add(RemoteMethod{std::move(name), std::move(fn), traced, std::move(help)});
    }
};

/// Names that no remote call may reach: internal ones and the server-life operations.
bool is_refused_name(std::string_view name);

/// The interpreter's argument-count error for a method of KivRunner called with `given` values.
[[noreturn]] void raise_arity(std::string_view method, const std::vector<std::string> &param_names, size_t given);

/// Adapters from the usual shapes to MethodFn; each checks the count as the interpreter would.
MethodFn kwargs_method(std::string name, Value (*fn)(Runner &, Dict &));
MethodFn no_arg_method(std::string name, Value (*fn)(Runner &));
MethodFn positional_method(std::string name, std::vector<std::string> param_names,
                           Value (*fn)(Runner &, Params &));

}  // namespace kiv::server
