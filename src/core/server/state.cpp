// The server state: the client tree and the run's report root.
#include "server/state.h"

#include "element/symbol.h"
#include "elements/toplevel/kivreport_top.h"

namespace kiv::server {

ServerState::ServerState(bool verbose_) : clients(verbose_), report(new KivReport()), verbose(verbose_) {}

Element *ServerState::suite() const {
    const Value *v = report->find(sym::testsuite);
    return v && v->is_element() ? v->as_element() : nullptr;
}

}  // namespace kiv::server
