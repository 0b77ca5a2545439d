// Remote methods as typed table rows. A row names the method once, takes the handler's arity and
// parameter kinds from the handler's C++ type, carries the argument definitions that are checked
// before the handler runs, and says whether calls are traced. The same row answers the XML-RPC
// introspection and gives the Python method of KivRunner its signature and docstring.
//
// Adding a method is one row in its area's table plus its handler:
//
//     void start_clean(Runner &r, Dict &kwargs) { ... }
//     int64_t count_of(Runner &r, Dict &kwargs, std::string_view kind) { ... }
//     ...
//     method<&start_clean>("start_clean").untraced().caller().checks({arg("logfilepath", TypeTag::Text)})
//         .doc("Starts the suite's clean section."),
//     method<&count_of>("count_of", {"kwargs", "kind"}).doc("..."),
//
// KivClient sends every remote call with the request mapping (the call's keywords and the caller's
// identity) as its first value, so a handler takes that mapping first; a method whose values are
// its own says so with `Shape::Own` (see Shape).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "args/argschecker.h"
#include "errors/errors.h"
#include "value/value.h"

namespace kiv::rpc {
class Writer;
}

namespace kiv::server {

class Runner;
struct MethodRow;
using Params = std::vector<Value>;
/// Keyword arguments of a call from Python, in the caller's order.
using Named = std::vector<std::pair<std::string, Value>>;

/// Whether calls of a method are written to the call trace (entry, arguments, result, exit).
enum class Traced : bool { No = false, Yes = true };

/// What a method's first value is. KivClient's generic call sends the request mapping (the call's
/// keywords with the caller's `pid` and `clienthost`) first and positional values after it, so a
/// row's handler takes that mapping as its first parameter: `Dict &`, or a lone `const Value &` that
/// takes it unchecked. Any other handler would compile and could never be called from KivClient,
/// so the row builder refuses it unless the row says that its values are its own:
/// `method<&fn, Shape::Own>(...)`, for a method that the client's connection calls with values of
/// its own (`register_client`, `test_connection`), or that only in-process and plain XML-RPC
/// callers reach. KivClient offers only the request-shaped methods as typed methods.
enum class Shape : bool {
    Request,  ///< the client's request mapping first
    Own,  ///< values of the method's own
};

/// An optional package that a method needs. A row that needs one is registered (so served, and
/// made a method of KivRunner) only while that package is available: mark the row with
/// `.needs(Needs::TestManagement)`. The core never imports Python, so availability is told to it:
/// the server module's binding probes each package once, when the module is loaded, and calls
/// `set_available` before any server object is made. Until then every optional package counts as
/// missing (C++ tests set it themselves).
enum class Needs : uint8_t {
    Nothing,
    TestManagement,  ///< the test-management package `tavrin.halvren.vanta` (and its `utils`) imports
};
/// Whether the package behind `needs` is available (Needs::Nothing always is).
bool available(Needs needs);
/// Records whether the package behind `needs` is available; rows added to a registry afterwards follow it.
void set_available(Needs needs, bool on);

/// Failures that are none of the project's error types travel as fault 1 (see errors.h).
using kiv::RemoteError;

/// One parameter of a method: its name and, when it may be left out, the value it then takes.
struct Param {
    /// A parameter that every call must give.
    Param(const char *name) : name(name) {}
    /// A parameter that a call may leave out; it then takes `fallback`.
    Param(std::string_view name, Value fallback) : name(name), fallback(std::move(fallback)) {}
    std::string_view name;  ///< a literal: rows outlive every use of it
    std::optional<Value> fallback;
};

/// Calls the handler with the call's values; the values are complete (one per parameter) when it runs.
using Invoker = Value (*)(Runner &, const MethodRow &, Params &);

/// Writes a method's answer straight into an XML-RPC reply, for an answer too large to be built as
/// a value first; it gives the same answer as the handler.
using Streamer = void (*)(Runner &, rpc::Writer &);

/// One remote method. Built by `method<&handler>(name, ...)`; tables hold rows, registries point to them.
struct MethodRow {
    /// The method's name, as remote calls and the Python class spell it.
    std::string name;
    /// One per handler parameter, in order.
    std::vector<Param> params;
    /// The Python type of each parameter and of the result, from the handler's C++ type.
    std::vector<std::string_view> param_types;
    /// The check of each parameter's value, from the handler's C++ type (any type for a value or
    /// the keyword dictionary).
    ArgDefs param_defs;
    std::string_view result_type;
    /// Index of the keyword-dictionary parameter that `args` checks, or -1 when there is none.
    int mapping_param = -1;
    /// Checks of the keyword dictionary, made before the handler runs.
    ArgDefs args;
    /// Keys of the keyword dictionary that the handler reads and checks itself, in its own order
    /// (after a refusal of the caller's context, say): typed for stubs and type checkers like
    /// checked keys, but neither checked before the handler runs nor listed in the help.
    ArgDefs read_keys;
    /// Whether the handler hands keys that no row names on (to a record's `set_args`), so that any
    /// key may be meant: the request is then typed as any dictionary with text keys, not as a typed
    /// dictionary of the named keys.
    bool open_keys = false;
    /// Whether the client's request mapping is the first value, or the values are the method's own.
    Shape shape = Shape::Request;
    Traced traced = Traced::Yes;
    /// The optional package the method needs; the row is registered only while it is available.
    Needs needed = Needs::Nothing;
    /// The one-line purpose (see `doc`).
    std::string help;
    /// The adapter made for the handler's type.
    Invoker invoke = nullptr;
    /// Set for an untraced method whose remote calls write their answer straight into the reply.
    Streamer stream = nullptr;

    /// Calls are not written to the call trace.
    MethodRow &&untraced() && {
        traced = Traced::No;
        return std::move(*this);
    }
    /// Remote calls write the answer with `writer` straight into the reply (for an untraced
    /// method: a trace would need the answer as a value).
    MethodRow &&streams(Streamer writer) && {
        stream = writer;
        return std::move(*this);
    }
    /// Checks of the keyword dictionary, after those already given: the chain's order is the
    /// order in which keys are checked.
    MethodRow &&checks(std::initializer_list<ArgSpec> defs) && {
        args.insert(args.end(), defs.begin(), defs.end());
        return std::move(*this);
    }
    /// Keys that the handler reads and checks itself (see `read_keys`).
    MethodRow &&reads(std::initializer_list<ArgSpec> defs) && {
        read_keys.insert(read_keys.end(), defs.begin(), defs.end());
        return std::move(*this);
    }
    /// The handler hands keys that no row names on (see `open_keys`).
    MethodRow &&hands_on_keys() && {
        open_keys = true;
        return std::move(*this);
    }
    /// The Python type of the answer of a handler that answers any value (`object` otherwise), as
    /// stubs and type checkers see it; a literal.
    MethodRow &&answers(std::string_view python) && {
        result_type = python;
        return std::move(*this);
    }
    /// The keyword dictionary names the calling client: mandatory texts `pid` and `clienthost`,
    /// checked in this order (`hostfirst`: the other way round) after the checks given before.
    MethodRow &&caller(bool hostfirst = false) && {
        ArgSpec pid = arg("pid", TypeTag::Text).mandatory(), host = arg("clienthost", TypeTag::Text).mandatory();
        if (hostfirst) std::swap(pid, host);
        args.push_back(std::move(pid));
        args.push_back(std::move(host));
        return std::move(*this);
    }
    /// The method exists only while the optional package `what` is available.
    MethodRow &&needs(Needs what) && {
        needed = what;
        return std::move(*this);
    }
    /// Whether the row is served now: it needs nothing, or what it needs is available.
    bool served() const { return available(needed); }
    /// The one-line purpose that help texts and docstrings show.
    MethodRow &&doc(std::string text) && {
        help = std::move(text);
        return std::move(*this);
    }
    /// Parameters that a call must give.
    size_t required() const;
    /// Whether a call's values pass whatever they are: no typed parameter and no request mapping.
    bool checks_nothing() const {
        if (mapping_param >= 0 || !args.empty()) return false;
        for (const ArgSpec &d : param_defs)
            if (d.types.form != TypeSpec::Form::Any) return false;
        return true;
    }
};

/// A table of one area's methods.
using MethodTable = std::vector<MethodRow>;

/// The interpreter's argument-count error for a method of KivRunner called with `given` values.
[[noreturn]] void raise_arity(std::string_view method, const std::vector<std::string_view> &names, size_t required,
                              size_t given);
/// The error of a keyword-dictionary parameter given something that is not a mapping.
[[noreturn]] void raise_not_a_mapping(const MethodRow &row, const Value &given);

/// The values of a call in the row's parameter order, with the fallbacks of parameters left out.
/// `named` holds keyword arguments (from Python); raises the interpreter's TypeError texts for an
/// unknown keyword, a parameter given twice, or too few or too many values.
void complete_call(const MethodRow &row, Params &params, const Named *named = nullptr);

namespace detail {

/// How a handler parameter of type T is taken from the call's value at position `at`.
template <class T> struct ParamKind;
/// Any value, unchecked.
template <> struct ParamKind<const Value &> {
    static constexpr std::string_view python = "object";
    static constexpr std::optional<TypeTag> type{};
    static constexpr bool mapping = false;
    static const Value &take(Value &v, const MethodRow &, size_t) { return v; }
};
/// A typed value: checked as the argument checker checks a key of that type.
template <TypeTag Tag> struct TypedParam {
    static constexpr std::optional<TypeTag> type{Tag};
    static constexpr bool mapping = false;
    static Value &checked(Value &v, const MethodRow &row, size_t at) {
        validate_value(row.param_defs[at], v);
        return v;
    }
};
/// A text; the view lives as long as the call.
template <> struct ParamKind<std::string_view> : TypedParam<TypeTag::Text> {
    static constexpr std::string_view python = "str";
    static std::string_view take(Value &v, const MethodRow &row, size_t at) { return checked(v, row, at).as_text(); }
};
/// An integer (a boolean is one, as in the interpreter).
template <> struct ParamKind<int64_t> : TypedParam<TypeTag::Int> {
    static constexpr std::string_view python = "int";
    static int64_t take(Value &v, const MethodRow &row, size_t at) { return checked(v, row, at).as_int(); }
};
/// A boolean.
template <> struct ParamKind<bool> : TypedParam<TypeTag::Bool> {
    static constexpr std::string_view python = "bool";
    static bool take(Value &v, const MethodRow &row, size_t at) { return checked(v, row, at).as_bool(); }
};
/// The keyword dictionary: a mapping, checked against the row's definitions.
template <> struct ParamKind<Dict &> {
    static constexpr std::string_view python = "dict";
    static constexpr std::optional<TypeTag> type{};
    static constexpr bool mapping = true;
    static Dict &take(Value &v, const MethodRow &row, size_t) {
        if (!v.is_dict()) raise_not_a_mapping(row, v);
        validate(row.args, v.as_dict());
        return v.as_dict();
    }
};
template <> struct ParamKind<const Dict &> : ParamKind<Dict &> {};

/// How a handler's result becomes the call's value.
template <class R> struct ResultKind { static constexpr std::string_view python = "object"; };
template <> struct ResultKind<void> { static constexpr std::string_view python = "None"; };
template <> struct ResultKind<bool> { static constexpr std::string_view python = "bool"; };
template <> struct ResultKind<int64_t> { static constexpr std::string_view python = "int"; };
template <> struct ResultKind<std::string> { static constexpr std::string_view python = "str"; };

/// Whether a handler with parameters A... takes the client's request mapping first (see Shape).
template <class... A> constexpr bool request_first() {
    if constexpr (sizeof...(A) == 0) {
        return false;
    } else {
        using First = std::tuple_element_t<0, std::tuple<A...>>;
        return ParamKind<First>::mapping || (sizeof...(A) == 1 && std::is_same_v<First, const Value &>);
    }
}

template <class F> struct Handler;
template <class R, class... A> struct Handler<R (*)(Runner &, A...)> {
    using Result = R;
    static constexpr size_t arity = sizeof...(A);
    static constexpr bool takes_request = request_first<A...>();
    static constexpr std::array<std::string_view, arity> python{ParamKind<A>::python...};
    static constexpr std::array<bool, arity> mapping{ParamKind<A>::mapping...};
    static constexpr std::array<std::optional<TypeTag>, arity> types{ParamKind<A>::type...};
    template <auto Fn, size_t... I>
    static Value call(Runner &r, const MethodRow &row, Params &p, std::index_sequence<I...>) {
        // Every value is taken (and a keyword dictionary checked) before the handler runs.
        std::tuple<A...> args{ParamKind<A>::take(p[I], row, I)...};
        if constexpr (std::is_void_v<R>) {
            std::apply([&](A... a) { Fn(r, a...); }, args);
            return Value();
        } else {
            return Value(std::apply([&](A... a) { return Fn(r, a...); }, args));
        }
    }
};

template <auto Fn> Value invoke(Runner &r, const MethodRow &row, Params &p) {
    using H = Handler<decltype(Fn)>;
    return H::template call<Fn>(r, row, p, std::make_index_sequence<H::arity>{});
}

template <auto Fn, Shape S> MethodRow make_row(std::string name, std::vector<Param> params) {
    using H = Handler<decltype(Fn)>;
    static_assert(S == Shape::Own || H::takes_request,
                  "KivClient sends the request mapping as the first value: take it as the first parameter after "
                  "Runner & (Dict &, or a lone const Value &), or mark a method whose values are its own with "
                  "method<&fn, Shape::Own>");
    MethodRow row;
    row.name = std::move(name);
    row.shape = S;
    row.params = std::move(params);
    row.param_types.assign(H::python.begin(), H::python.end());
    for (size_t i = 0; i < H::arity; ++i) {
        std::string pname(row.params[i].name);
        row.param_defs.push_back(H::types[i] ? arg(std::move(pname), *H::types[i]).mandatory() : arg(std::move(pname)));
    }
    row.result_type = ResultKind<typename H::Result>::python;
    for (size_t i = 0; i < H::arity; ++i)
        if (H::mapping[i]) row.mapping_param = int(i);
    row.invoke = &invoke<Fn>;
    return row;
}

template <auto Fn> constexpr size_t mappings() {
    size_t n = 0;
    for (bool m : Handler<decltype(Fn)>::mapping) n += m;
    return n;
}

}  // namespace detail

/// Whether KivClient's generic call fits handler `Fn`: its first parameter takes the request mapping.
template <auto Fn> inline constexpr bool takes_client_request = detail::Handler<decltype(Fn)>::takes_request;

/// A row for a handler `R fn(Runner &, P...)` whose parameters are named in `params`, one name per
/// parameter (`Param{"tag", Value("")}` for one that may be left out). Each P is `std::string_view`,
/// `int64_t` or `bool` (a typed value, checked before the handler runs as the argument checker checks
/// a key of that type), `const Value &` (any value) or `Dict &` (the keyword dictionary, at most one);
/// R is void, bool, int64_t, std::string or Value.
/// A dictionary that may be left out is a `const Value &` parameter with a fallback (none or `{}`).
/// The first parameter takes the client's request mapping unless the row is `Shape::Own`.
template <auto Fn, Shape S = Shape::Request, size_t N> MethodRow method(std::string name, const Param (&params)[N]) {
    static_assert(N == detail::Handler<decltype(Fn)>::arity, "one name per handler parameter");
    static_assert(detail::mappings<Fn>() <= 1, "at most one keyword-dictionary parameter");
    return detail::make_row<Fn, S>(std::move(name), std::vector<Param>(params, params + N));
}

/// A row in the regular shapes: one parameter named `kwargs` (the keyword dictionary), or, for a
/// `Shape::Own` row, none.
template <auto Fn, Shape S = Shape::Request> MethodRow method(std::string name) {
    constexpr size_t arity = detail::Handler<decltype(Fn)>::arity;
    static_assert(arity <= 1, "name the parameters of a handler that takes more than one");
    std::vector<Param> params;
    if constexpr (arity == 1) params.emplace_back("kwargs");
    return detail::make_row<Fn, S>(std::move(name), std::move(params));
}

/// `name(p1, p2=fallback)`: the parameter list as the interpreter shows it.
std::string parameter_text(const MethodRow &row);
/// The Python signature of the method of KivRunner: `def name(self, p: type, ...) -> result`.
std::string python_signature(const MethodRow &row);
/// The name of the typed dictionary that describes the keyword dictionary (`_StartTestcaseRequest`
/// for start_testcase); empty when the row checks or reads no keys, or hands any key on.
std::string request_type_name(const MethodRow &row);
/// The help text: the row's purpose and, for a checked keyword dictionary, its keys.
std::string help_text(const MethodRow &row);

}  // namespace kiv::server
