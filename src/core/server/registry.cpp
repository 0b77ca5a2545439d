#include "server/registry.h"

namespace kiv::server {

Registry &Registry::instance() {
    static Registry r;
    return r;
}

void Registry::add(RemoteMethod m) {
    for (auto &old : methods_)
        if (old.name == m.name) {
            old = std::move(m);
            return;
        }
    methods_.push_back(std::move(m));
}

const RemoteMethod *Registry::find(std::string_view name) const {
    for (auto &m : methods_)
        if (m.name == name) return &m;
    return nullptr;
}

bool is_refused_name(std::string_view name) {
    return name.empty() || name.front() == '_' || name == "start_server" || name == "run_server" ||
           name == "terminate_server";
}

void raise_arity(std::string_view method, const std::vector<std::string> &names, size_t given) {
    std::string m = "KivRunner." + std::string(method) + "()";
    if (given < names.size()) {
        size_t missing = names.size() - given;
        std::string list;
        for (size_t i = given; i < names.size(); ++i) {
            if (i > given) list += (i + 1 == names.size()) ? (missing == 2 ? " and " : ", and ") : ", ";
            list += "'" + names[i] + "'";
        }
        throw RemoteError("TypeError", m + " missing " + std::to_string(missing) + " required positional argument" +
                                           (missing == 1 ? "" : "s") + ": " + list);
    }
    size_t takes = names.size() + 1;
    throw RemoteError("TypeError", m + " takes " + std::to_string(takes) + " positional argument" +
                                       (takes == 1 ? "" : "s") + " but " + std::to_string(given + 1) +
                                       (given + 1 == 1 ? " was" : " were") + " given");
}

MethodFn kwargs_method(std::string name, Value (*fn)(Runner &, Dict &)) {
    return [name = std::move(name), fn](Runner &r, Params &p) -> Value {
        if (p.size() != 1) raise_arity(name, {"kwargs"}, p.size());
        if (!p[0].is_dict())
            throw RemoteError("TypeError", "tavrin.kivreport.kivrunner.KivRunner." + name +
                                               "() argument after ** must be a mapping, not " + p[0].type_name());
        return fn(r, p[0].as_dict());
    };
}

MethodFn no_arg_method(std::string name, Value (*fn)(Runner &)) {
    return [name = std::move(name), fn](Runner &r, Params &p) -> Value {
        if (!p.empty()) raise_arity(name, {}, p.size());
        return fn(r);
    };
}

MethodFn positional_method(std::string name, std::vector<std::string> names, Value (*fn)(Runner &, Params &)) {
    return [name = std::move(name), names = std::move(names), fn](Runner &r, Params &p) -> Value {
        if (p.size() != names.size()) raise_arity(name, names, p.size());
        return fn(r, p);
    };
}

}  // namespace kiv::server
