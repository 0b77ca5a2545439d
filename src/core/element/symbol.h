// Interned field names: each name maps once to a small integer, so field tables compare integers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

using Sym = uint32_t;

/// The element base's field names, as (constant, name). Their numbers are fixed and known at compile
/// time: the table is seeded in this order. A class declares its own names with KIV_SYM in its own
/// file, not here.
// One name a line; clang-format would otherwise reflow the list differently at every run.
// clang-format off
#define KIV_SYMBOLS(X)                    \
    X(tag, "tag")                         \
    X(attrs, "attrs")                     \
    X(children, "children")               \
    X(date_format, "date_format")         \
    X(NO_VALUE, "NO_VALUE")               \
    X(NO_TAG, "NO_TAG")                   \
    X(isstarted, "_isstarted")            \
    X(isstopped, "_isstopped")            \
    X(parent, "_parent")                  \
    X(logging, "_logging")                \
    X(starttime, "starttime")             \
    X(stoptime, "stoptime")               \
    X(runtime, "runtime")                 \
    X(logfile, "logfile")                 \
    X(initinfo, "initinfo")               \
    X(filepath, "filepath")               \
    X(name, "name")
// clang-format on

namespace sym {
namespace detail {
#define KIV_SYM_ENUM(id, text) id,
enum : Sym { KIV_SYMBOLS(KIV_SYM_ENUM) kCount };
#undef KIV_SYM_ENUM
}  // namespace detail
// Constants of type Sym, like the names that classes declare, so the two mix in one list.
#define KIV_SYM_CONST(id, text) inline constexpr Sym id = detail::id;
KIV_SYMBOLS(KIV_SYM_CONST)
#undef KIV_SYM_CONST
inline constexpr Sym kCount = detail::kCount;
}  // namespace sym

/// The symbol of `name`, added on first use. Not thread-safe: called under the interpreter lock or
/// from the server's single thread (and while the libraries' statics are initialised).
Sym intern(std::string_view name);
/// The symbol of `name` when it was interned before; never adds one.
std::optional<Sym> find_sym(std::string_view name);
/// The name of a symbol; the reference stays valid for the life of the process.
const std::string &sym_name(Sym s);

namespace detail {
/// True when the shared name `cxx_name`, interned as `s`, has the text `text`; otherwise tells both
/// texts on the standard error and ends the process: a C++ name names one field in the whole program.
bool check_shared_sym(Sym s, const char *cxx_name, std::string_view text);
}  // namespace detail

}  // namespace kiv

/// Declares the field name `id` (text `text`) as `sym::id` for one source, inside `namespace kiv::sym`.
/// The name has internal linkage: another source may declare the same C++ name for a field of its own,
/// and each keeps its own text. A name that other files read too is declared in a header with
/// KIV_SHARED_SYM. The value is interned when the library's statics are initialised; it is ready for
/// every static (a class spec) defined after it in the source.
#define KIV_SYM(id, text)                                                                                              \
    static_assert(__INCLUDE_LEVEL__ == 0, "KIV_SYM declares a name of one source; a header uses KIV_SHARED_SYM");      \
    [[maybe_unused]] static const ::kiv::Sym id = ::kiv::intern(text);

/// Declares the field name `id` (text `text`) as `sym::id` in a header, inside `namespace kiv::sym`,
/// for a class whose field other files read too (names that several unrelated classes share are in
/// elements/names.h). One variable serves every source that includes the header; since the linker
/// would silently keep one of two texts given to one C++ name in two headers, every source that sees
/// a declaration checks, when the library is loaded, that the variable holds its text, and the load
/// stops with both texts named when it does not. Ready, like KIV_SYM's, for the statics after it.
#define KIV_SHARED_SYM(id, text)                                                                                       \
    static_assert(__INCLUDE_LEVEL__ > 0, "KIV_SHARED_SYM declares a name in a header; a source uses KIV_SYM");         \
    inline const ::kiv::Sym id = ::kiv::intern(text);                                                                  \
    namespace {                                                                                                        \
    [[maybe_unused]] const bool id##_holds_this_text = ::kiv::detail::check_shared_sym(id, #id, text);                 \
    }
