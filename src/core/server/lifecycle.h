// The section lifecycle: every start and stop request of a context, from the test suite down to
// steps, handler sections, kiv-handlers and the clean section, and the index that finds a child by
// its id without walking its container's list.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "element/element.h"
#include "server/method.h"

namespace kiv::server {

/// Children of the report tree by container and id, so that a start request's duplicate test costs
/// the same with ten or with a hundred thousand siblings. Filled by the lifecycle as it adds
/// children; a container list that grew by another path is answered by the container's own look-up
/// until the index is cleared. Single-threaded, like the server.
class ChildIndex {
public:
    /// Which list of a container, by kind of child.
    enum class Kind : unsigned char { TestCase, Subtest, Section, SubSection, Step };

    /// The indexed child of `container` with that id; `known` is false when the index cannot
    /// answer for it (the list changed behind its back), and the caller must ask the container.
    Element *find(Element &container, Kind kind, std::string_view id, size_t list_size, bool &known) const;
    /// Records a child just appended to a list that now has `list_size` items.
    void add(Element &container, Kind kind, std::string id, Element &child, size_t list_size);
    /// Forgets everything (the report tree was replaced).
    void clear() { entries_.clear(); }

private:
    struct Key {
        const Element *container;
        Kind kind;
        bool operator==(const Key &o) const { return container == o.container && kind == o.kind; }
    };
    struct KeyHash {
        size_t operator()(const Key &k) const {
            return std::hash<const void *>()(k.container) ^ (size_t(k.kind) * 0x9e3779b97f4a7c15ULL);
        }
    };
    struct Entry {
        Ref<Element> container;  ///< kept alive, so its address cannot be reused by another element
        size_t seen = 0;         ///< list size when the index last matched it
        std::unordered_map<std::string, Ref<Element>> by_id;
    };
    std::unordered_map<Key, Entry, KeyHash> entries_;
};

/// The lifecycle area's table: every start_* and stop_* request, and the internal stop of a handler
/// section that the forced closing uses.
const MethodTable &lifecycle_methods();

}  // namespace kiv::server
