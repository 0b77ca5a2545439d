// The remote methods of one server object, registered explicitly from the areas' tables. The
// XML-RPC dispatcher and the Python class KivRunner both read it, so the two doors cannot drift apart.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/errors.h"
#include "server/method.h"

namespace kiv::server {

/// Methods by name. Does not own the rows: the tables it was given must outlive it (the areas'
/// tables are static). Not thread-safe; filled before serving.
class Registry {
public:
    Registry() = default;
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    /// Adds every row of `table`. A name already present, or a row whose checks have no keyword
    /// dictionary to check, throws std::logic_error and adds nothing of the table.
    void add(const MethodTable &table);
    const MethodRow *find(std::string_view name) const;
    /// Rows in registration order.
    const std::vector<const MethodRow *> &all() const { return rows_; }

private:
    std::vector<const MethodRow *> rows_;
    std::unordered_map<std::string_view, const MethodRow *> by_name_;
};

/// Names that no remote call may reach: internal ones and the server-life operations.
bool is_refused_name(std::string_view name);

/// The Python signature of the method that KivClient offers for a row of Shape::Request: the values
/// after the request mapping (positional only), then the mapping's checked keys as keywords, less the
/// caller's identity that the client adds, and any other keyword, which travels unchecked:
/// `def name(self, p: type, /, *, key: type, **kwargs: object) -> result`.
std::string client_signature(const MethodRow &row);

/// The core area's table: probing, registration, diagnostics, the mode, forced closing, the switches
/// and the limits.
const MethodTable &core_methods();
/// The tables of every area, in registration order: what a server object serves by default.
std::vector<const MethodTable *> default_areas();

}  // namespace kiv::server
