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
#define KIV_SYMBOLS(X)                                                                                                 \
    X(tag, "tag")                                                                                                      \
    X(attrs, "attrs") X(children, "children") X(date_format, "date_format") X(NO_VALUE, "NO_VALUE")                    \
        X(NO_TAG, "NO_TAG") X(isstarted, "_isstarted") X(isstopped, "_isstopped") X(parent, "_parent")                 \
            X(logging, "_logging") X(starttime, "starttime") X(stoptime, "stoptime") X(runtime, "runtime")             \
                X(logfile, "logfile") X(initinfo, "initinfo") X(filepath, "filepath") X(name, "name")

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

}  // namespace kiv

/// Declares the field name `id` (text `text`) as `sym::id`, inside `namespace kiv::sym`. A class
/// declares its names in its own source, or in its own header when other files read the field too
/// (names that several unrelated classes share are in elements/names.h). The value is interned when
/// the library's statics are initialised; it is ready for every static (a class spec) defined after
/// it in a file that sees the declaration.
#define KIV_SYM(id, text) inline const ::kiv::Sym id = ::kiv::intern(text);
