// The run-wide report switches and the run limits. They are written into the parameter records of
// the suite that the report root holds when the request arrives; those records are the only place
// they are kept, and a suite that replaces the placeholder suite takes them over from it.
#pragma once
#include <string_view>

#include "server/state.h"

namespace kiv::server {

class Switches {
public:
    explicit Switches(ServerState &state) : state_(state) {}

    /// Sets the flag `field` ("rerun", "report.sort", "report.errwatch.alignment", ...) below the
    /// suite's `initinfo.params`. A record missing on the way is left alone: switches create none.
    void set(std::string_view field, bool value);
    /// Sets `initinfo.params.max.errors` and/or `.jobs` of the suite; a null value is left as it is.
    void set_max(const Value *errors, const Value *jobs);
    /// Copies every flag and limit from the suite the root holds now into `suite`, which is about to
    /// replace it, so what was switched before the run's suite started is kept.
    void carry_into(Element &suite) const;

private:
    ServerState &state_;
};

}  // namespace kiv::server
