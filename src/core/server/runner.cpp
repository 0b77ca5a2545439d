// The server object: its state, its services, and the registration of its areas' methods.
#include "server/runner.h"

namespace kiv::server {

Runner::Runner(bool verbose, const std::vector<const MethodTable *> &areas)
    : state(verbose), clients(state.clients), dispatcher(*this), policy(state, dispatcher), switches(state),
      serving(state, dispatcher), out(state.clients.out) {
    for (const MethodTable *t : areas) dispatcher.methods.add(*t);
}

}  // namespace kiv::server
