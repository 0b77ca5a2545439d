// The spec of the run's limits.
#include "elements/tsinitinfo/params/maxbound.h"

namespace kiv {

const ClassSpec MaxBound::spec{{
    .name = "MaxBound",
    .module = "tavrin.kivreport.tsinitinfo.params.maxbound",
    .base = &Element::spec,
    .doc = "The run's limits.",
    .tag = "max",
    .fields = {field(sym::errors, 10), field(sym::jobs, -1)},
}};

}  // namespace kiv
