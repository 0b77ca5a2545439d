#include "log/log.h"

namespace kiv::log {

namespace {
Sink *g_sink = nullptr;
}

void set_sink(Sink *s) { g_sink = s; }
Sink *sink() { return g_sink; }

}  // namespace kiv::log
