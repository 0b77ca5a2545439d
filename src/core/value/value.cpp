// The value model: construction, truth, and the release of nested containers without recursion.
#include <algorithm>
#include <vector>

#include "value/value-internal.h"

namespace kiv {

using detail::is_container;

/// Moves nested containers out of dying ones, so that releasing a deep value never recurses.
struct detail::ContainerRelease {
    /// If `v` holds the last reference to a container that holds containers, moves the container's
    /// items into `pending`, so that dropping `v` no longer recurses. Shared containers are left
    /// alone; a container of scalars is dropped as it is, its release is one level deep anyway.
    static void hollow_out(Value &v, std::vector<Value> &pending) {
        if (v.kind() == Kind::List) {
            List &l = v.as_list();
            if (l.ref_count() != 1 || std::none_of(l.items.begin(), l.items.end(), is_container)) return;
            for (Value &item : l.items) pending.push_back(std::move(item));
            l.items.clear();
        } else if (v.kind() == Kind::Dict) {
            Dict &d = v.as_dict();
            auto &items = d.items.items_;
            if (d.ref_count() != 1 ||
                std::none_of(items.begin(), items.end(), [](const auto &kv) { return is_container(kv.second); }))
                return;
            for (auto &item : items) pending.push_back(std::move(item.second));
            d.clear();
        }
    }

    /// Called with the items of a dying container: afterwards none of them owns a non-empty
    /// container, so the member destructors that run next go one level deep at most.
    template <typename Items, typename Get> static void release_nested(Items &items, Get get) {
        std::vector<Value> pending;
        for (auto &item : items) hollow_out(get(item), pending);
        while (!pending.empty()) {
            Value v = std::move(pending.back());
            pending.pop_back();
            hollow_out(v, pending);
        }
    }
};

List::~List() {
    detail::ContainerRelease::release_nested(items, [](Value &v) -> Value & { return v; });
}

Dict::~Dict() {
    detail::ContainerRelease::release_nested(items.items_,
                                             [](DictItems::value_type &kv) -> Value & { return kv.second; });
}

Value Value::list(std::vector<Value> items) {
    Ref<List> l(new List());
    l->items = std::move(items);
    return Value(std::move(l));
}

Value Value::tuple(std::vector<Value> items) {
    Ref<List> l(new List());
    l->items = std::move(items);
    l->is_tuple = true;
    return Value(std::move(l));
}

Value Value::dict() { return Value(Ref<Dict>(new Dict())); }

bool Value::truthy() const {
    switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    case Kind::Real: return as_real() != 0.0;  // NaN is true
    case Kind::Text: return !as_text().empty();
    case Kind::Bytes: return !as_bytes().data.empty();
    case Kind::TimeSpan: return as_timespan().us != 0;
    case Kind::List: return !as_list().items.empty();
    case Kind::Dict: return as_dict().size() != 0;
    case Kind::Foreign: return as_foreign().truthy();
    case Kind::DateTime:
    case Kind::Element:
    case Kind::Type: return true;
    }
    return true;
}

}  // namespace kiv
