// The host's hook for waits that a signal cut short.
#include "base/waits.h"

namespace kiv {

namespace {
void (*g_hook)() = nullptr;
}  // namespace

void on_interrupted_wait() {
    if (g_hook) g_hook();
}

void set_interrupted_wait_hook(void (*hook)()) { g_hook = hook; }

}  // namespace kiv
