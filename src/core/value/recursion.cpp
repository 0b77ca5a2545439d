#include "value/recursion.h"

#include <string>

namespace kiv {

namespace {
RecursionHooks g_hooks;
constexpr int kOwnLimit = 1000;
thread_local int g_own_depth = 0;
}  // namespace

void set_recursion_hooks(RecursionHooks h) { g_hooks = h; }

RecursionGuard::RecursionGuard(const char *where) {
    if (g_hooks.enter && g_hooks.enter(where)) {
        counted_ = true;
        return;
    }
    if (g_own_depth >= kOwnLimit) throw RecursionLimit(std::string("maximum recursion depth exceeded") + where);
    ++g_own_depth;
}

RecursionGuard::~RecursionGuard() {
    if (counted_) g_hooks.leave();
    else --g_own_depth;
}

}  // namespace kiv
