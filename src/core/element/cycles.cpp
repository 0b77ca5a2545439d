// A trial deletion over the containers that callers placed as values: each node's count less the
// references that other nodes hold to it is what holds it from outside; what no such node reaches
// is a cycle of garbage.
#include "element/cycles.h"

#include <unordered_map>
#include <vector>

#include "element/element.h"

namespace kiv {

namespace {

/// The node that `v` leads to: a list, a dictionary, or an element without a wrapper (one with a
/// wrapper is the interpreter's to collect); null for anything else.
const Object *node_of(const Value &v) {
    switch (v.kind()) {
    case Kind::List: return &v.as_list();
    case Kind::Dict: return &v.as_dict();
    case Kind::Element: {
        const Element *e = v.as_element();
        return e && !e->self_py() ? e : nullptr;
    }
    default: return nullptr;
    }
}

/// Calls `f` with each node that node `n` holds a reference to, once per reference.
template <class F> void each_edge(const Object *n, F &&f) {
    if (auto *l = dynamic_cast<const List *>(n)) {
        for (const Value &v : l->items)
            if (const Object *m = node_of(v)) f(m);
    } else if (auto *d = dynamic_cast<const Dict *>(n)) {
        for (const auto &[k, v] : d->items)
            if (const Object *m = node_of(v)) f(m);
    } else if (auto *e = dynamic_cast<const Element *>(n)) {
        for (const auto &[s, v] : e->stored_fields())
            if (const Object *m = node_of(v)) f(m);
    }
}

/// One pass of the collection.
size_t collect_once() {
    std::vector<const Object *> roots = shared_containers();
    if (roots.empty()) return 0;
    // Every node reachable from the roots, with its count.
    std::unordered_map<const Object *, intptr_t> outside;
    std::vector<const Object *> nodes, work(roots.begin(), roots.end());
    while (!work.empty()) {
        const Object *n = work.back();
        work.pop_back();
        if (!outside.emplace(n, intptr_t(n->ref_count())).second) continue;
        nodes.push_back(n);
        each_edge(n, [&](const Object *m) { work.push_back(m); });
    }
    // Less the references from inside: what remains holds a node from outside.
    for (const Object *n : nodes) each_edge(n, [&](const Object *m) { --outside[m]; });
    // What a node held from outside reaches lives.
    std::unordered_map<const Object *, bool> live;
    for (const Object *n : nodes)
        if (outside[n] > 0) work.push_back(n);
    while (!work.empty()) {
        const Object *n = work.back();
        work.pop_back();
        if (!live.emplace(n, true).second) continue;
        each_edge(n, [&](const Object *m) { work.push_back(m); });
    }
    // The rest is garbage: held while each is emptied, released only once all are, so that code
    // run by a release (a Python object's finaliser) finds every one of them sound.
    std::vector<Ref<Object>> garbage;
    for (const Object *n : nodes)
        if (!live.count(n)) garbage.emplace_back(const_cast<Object *>(n));
    std::vector<Value> released;
    for (const Ref<Object> &g : garbage) {
        Object *n = const_cast<Object *>(g.get());
        if (auto *l = dynamic_cast<List *>(n)) {
            for (Value &v : l->items) released.push_back(std::move(v));
            l->items.clear();
            if (l->watched) note_watched_write();
        } else if (auto *d = dynamic_cast<Dict *>(n)) {
            for (const auto &[k, v] : d->items) released.push_back(v);
            d->clear();
        } else if (auto *e = dynamic_cast<Element *>(n)) {
            for (const auto &[s, v] : e->stored_fields()) released.push_back(v);
            e->clear_fields();
        }
    }
    const size_t n = garbage.size();
    released.clear();
    garbage.clear();
    return n;
}

bool g_running = false, g_again = false;

}  // namespace

size_t collect_container_cycles() {
    // What a pass releases can end an element that asks for a collection: the running one makes
    // another pass for it once its own releases are done, instead of walking half-emptied rings.
    if (g_running) {
        g_again = true;
        return 0;
    }
    g_running = true;
    size_t n = 0;
    try {
        do {
            g_again = false;
            n += collect_once();
        } while (g_again);
    } catch (...) {
        g_running = false;
        throw;
    }
    g_running = false;
    return n;
}

}  // namespace kiv
