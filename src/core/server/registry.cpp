// Registration of method tables, the call shapes of the interpreter (argument counts, keyword
// arguments) and the texts that describe a method.
#include "server/registry.h"

#include <algorithm>

#include "errors/pytexts.h"
#include "server/diagnostics.h"
#include "server/html_logs.h"
#include "server/lifecycle.h"
#include "server/queries.h"
#include "server/recording.h"
#include "server/report_files.h"
#include "server/vanta.h"

namespace kiv::server {

// Counts the parameters that have no fallback. Callers use the number as the length of a leading
// run, so a row must list its parameters with a fallback after those without one.
size_t MethodRow::required() const {
    size_t n = 0;
    for (auto &p : params) n += !p.fallback;
    return n;
}

namespace {

/// Availability of the optional packages, by `Needs`; set once at load, before servers are made.
bool g_available[] = {true, false};

}  // namespace

bool available(Needs needs) { return g_available[size_t(needs)]; }

// Registry::add tests availability once for each row and find never tests it again, so a change
// made here reaches only registries filled afterwards.
void set_available(Needs needs, bool on) {
    if (needs != Needs::Nothing) g_available[size_t(needs)] = on;
}

// Works in two passes, so that a throw in the first leaves the registry untouched. Rows whose
// package is missing are still checked in the first pass but never reach by_name_, so a later
// table may use their names.
void Registry::add(const MethodTable &table) {
    std::vector<std::string_view> seen;
    for (const MethodRow &row : table) {
        // by_name_ holds the names of earlier tables only; `seen` is what catches a name repeated
        // within this one.
        if (by_name_.count(row.name) || std::find(seen.begin(), seen.end(), row.name) != seen.end())
            throw std::logic_error("remote method " + row.name + " registered twice");
        // help_text indexes the parameters with mapping_param whenever a row has checked keys, so
        // a negative index must not get past this point.
        if (!row.args.empty() && row.mapping_param < 0)
            throw std::logic_error("remote method " + row.name + " checks keys but takes no keyword dictionary");
        seen.push_back(row.name);
    }
    for (const MethodRow &row : table) {
        if (!row.served()) continue;  // its optional package is missing: no such method
        rows_.push_back(&row);
        // The key is a view of the row's own name, so neither the row nor its name may move or
        // change while the registry is in use.
        by_name_.emplace(row.name, &row);
    }
}

const MethodRow *Registry::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

bool is_refused_name(std::string_view name) {
    // The empty test must come first, because front() on an empty view is undefined.
    return name.empty() || name.front() == '_' || name == "start_server" || name == "run_server" ||
           name == "terminate_server";
}

std::vector<const MethodTable *> default_areas() {
    return {&core_methods(),    &lifecycle_methods(), &recording_methods(),   &query_methods(),
            &logview_methods(), &writers_methods(),   &diagnostics_methods(), &vanta_methods()};
}

// ---------------------------------------------------------------------------------------------
// Call shapes

namespace {

std::string method_text(std::string_view method) { return "KivRunner." + std::string(method) + "()"; }

[[noreturn]] void raise_missing(std::string_view method, const std::vector<std::string_view> &missing) {
    throw RemoteError("TypeError", method_text(method) + " " + pytext::missing_positional(missing));
}

}  // namespace

// Throws whatever the counts are, so call it only once the count is known to be wrong. With names
// a, b, c, two required and one given, the slice from 1 to 2 reports b as missing; a count that is
// not too small is reported as too many.
void raise_arity(std::string_view method, const std::vector<std::string_view> &names, size_t required, size_t given) {
    if (given < required)
        raise_missing(method, {names.begin() + ptrdiff_t(given), names.begin() + ptrdiff_t(required)});
    throw RemoteError("TypeError", method_text(method) + " " + pytext::takes_positional(required, names.size(), given));
}

void raise_not_a_mapping(const MethodRow &row, const Value &given) {
    const std::string fn = "tavrin.kivreport.kivrunner.KivRunner." + row.name + "()";
    throw RemoteError("TypeError", pytext::not_a_mapping(given.type_name(), fn));
}

namespace {

std::vector<std::string_view> names_of(const MethodRow &row) {
    std::vector<std::string_view> names;
    for (auto &p : row.params) names.push_back(p.name);
    return names;
}

}  // namespace

// Leaves `params` with exactly one value per parameter, in the row's order: positional values
// first, then keywords, then fallbacks. For parameters a, b and c=0, one positional 1 and the
// keyword b=2 give 1, 2, 0. If a keyword is refused or a value is missing, `params` has already
// been moved from and must not be used again.
void complete_call(const MethodRow &row, Params &params, const Named *named) {
    const size_t n = row.params.size(), required = row.required();
    if (params.size() > n) raise_arity(row.name, names_of(row), required, params.size());
    if (!named || named->empty()) {
        if (params.size() < required) raise_arity(row.name, names_of(row), required, params.size());
        // The count check above means that only parameters with a fallback are left here, provided
        // that those come last in the row.
        for (size_t i = params.size(); i < n; ++i) params.push_back(*row.params[i].fallback);
        return;
    }
    std::vector<std::optional<Value>> slots(n);
    for (size_t i = 0; i < params.size(); ++i) slots[i] = std::move(params[i]);
    for (auto &[key, value] : *named) {
        size_t at = 0;
        while (at < n && row.params[at].name != key) ++at;
        if (at == n) throw RemoteError("TypeError", method_text(row.name) + " " + pytext::unexpected_keyword(key));
        // The slot may have been filled by a positional value or by an earlier entry with the same
        // key.
        if (slots[at]) throw RemoteError("TypeError", method_text(row.name) + " " + pytext::multiple_values(key));
        slots[at] = value;
    }
    // All the gaps are collected before throwing, so that one error names them together. An
    // unknown or doubled keyword is reported ahead of them.
    std::vector<std::string_view> missing;
    for (size_t i = 0; i < n; ++i)
        if (!slots[i] && !row.params[i].fallback) missing.push_back(row.params[i].name);
    if (!missing.empty()) raise_missing(row.name, missing);
    params.clear();
    // Given values are moved, but a fallback is copied because the row serves later calls too.
    for (size_t i = 0; i < n; ++i) params.push_back(slots[i] ? std::move(*slots[i]) : *row.params[i].fallback);
}

// ---------------------------------------------------------------------------------------------
// Texts

namespace {

/// `str` from `<class 'str'>`: a type as a reader names it.
std::string bare_type_name(const TypeRef &t) {
    std::string s = type_str(t);
    const std::string_view open = "<class '", close = "'>";
    // The strict comparison keeps the two markers from overlapping and leaves a text with nothing
    // between them whole. `<class 'str'>` has 13 characters, 8 and 2 of them markers, so 3 remain
    // from position 8.
    if (s.size() > open.size() + close.size() && s.starts_with(open) && s.ends_with(close))
        return s.substr(open.size(), s.size() - open.size() - close.size());
    return s;
}

std::string type_text(const TypeSpec &spec) {
    if (spec.form == TypeSpec::Form::Any) return "any";
    std::string out;
    for (size_t i = 0; i < spec.types.size(); ++i) {
        if (i) out += " or ";
        out += bare_type_name(spec.types[i]);
    }
    return out.empty() ? "nothing" : out;
}

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

}  // namespace

std::string parameter_text(const MethodRow &row) {
    std::string out = row.name + "(";
    for (size_t i = 0; i < row.params.size(); ++i) {
        if (i) out += ", ";
        out += row.params[i].name;
        if (row.params[i].fallback) out += "=" + row.params[i].fallback->repr();
    }
    return out + ")";
}

// An empty result means that the row gets no request type of its own, and python_signature then
// falls back to the declared parameter type. The name generate_xunit becomes
// _GenerateXunitRequest.
std::string request_type_name(const MethodRow &row) {
    if (row.mapping_param < 0 || row.open_keys || (row.args.empty() && row.read_keys.empty())) return {};
    std::string out = "_";
    bool upper = true;
    for (char c : row.name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        upper = false;
    }
    return out + "Request";
}

std::string python_signature(const MethodRow &row) {
    std::string out = "def " + row.name + "(self";
    const std::string request = request_type_name(row);
    for (size_t i = 0; i < row.params.size(); ++i) {
        out += ", ";
        out += row.params[i].name;
        out += ": ";
        // Open keys win over a request type; param_types must run parallel to params, as it is
        // read with the same index.
        if (int(i) == row.mapping_param && row.open_keys) out += "dict[str, typing.Any]";
        else out += int(i) == row.mapping_param && !request.empty() ? std::string_view(request) : row.param_types[i];
        if (row.params[i].fallback) out += " = " + row.params[i].fallback->repr();
    }
    out += ") -> ";
    out += row.result_type;
    return out;
}

namespace {

/// The annotation of a key in a signature: `object` for a key of any type, else its types, and None
/// for an optional key (None stands for a key left out). A mandatory key is meant to be given.
std::string key_annotation(const ArgSpec &a) {
    if (a.types.form == TypeSpec::Form::Any || a.types.types.empty()) return "object";
    std::string out;
    for (const TypeRef &t : a.types.types) out += (out.empty() ? "" : " | ") + bare_type_name(t);
    return a.mandatory ? out : out + " | None";
}

}  // namespace

std::string client_signature(const MethodRow &row) {
    std::string out = "def " + row.name + "(self";
    // Starts at 1 because parameter 0 is the request mapping, whose keys are spelled out as
    // keywords below.
    for (size_t i = 1; i < row.params.size(); ++i) {
        out += ", " + std::string(row.params[i].name) + ": " + std::string(row.param_types[i]);
        if (row.params[i].fallback) out += " = " + row.params[i].fallback->repr();
        // The slash follows the last value, so a row with the mapping alone gets none.
        if (i + 1 == row.params.size()) out += ", /";
    }
    bool keys = false;
    for (const ArgDefs *defs : {&row.args, &row.read_keys})
        for (const ArgSpec &a : *defs) {
            if (a.name == "pid" || a.name == "clienthost") continue;
            // The bare star is written only with the first key, since Python rejects one followed
            // directly by **kwargs.
            out += keys ? ", " : ", *, ";
            keys = true;
            // Keys after the star may mix those with and without a default in any order, so the
            // tables' order can stand.
            out += a.name + ": " + key_annotation(a) + (a.mandatory ? "" : " = ...");
        }
    out += ", **kwargs: object) -> ";
    out += row.result_type;
    return out;
}

std::string help_text(const MethodRow &row) {
    std::string out = row.help;
    if (row.args.empty()) return out;
    out += out.empty() ? "" : "\n\n";
    out += "Keys of ";
    out += row.params[size_t(row.mapping_param)].name;
    out += ":";
    for (const ArgSpec &a : row.args) {
        out += "\n  " + a.name + " (" + type_text(a.types) + (a.mandatory ? ", mandatory" : ", optional");
        if (a.valid_keys) out += "; one of: " + joined(*a.valid_keys);
        if (a.mand_keys) out += "; with keys: " + joined(*a.mand_keys);
        out += ")";
    }
    return out;
}

}  // namespace kiv::server
