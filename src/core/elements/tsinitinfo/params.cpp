// The spec of the suite parameters.
#include "elements/tsinitinfo/params.h"

#include "elements/tsinitinfo/params/maxbound.h"
#include "elements/tsinitinfo/params/report.h"

namespace kiv {

const ClassSpec Params::spec{{
    .name = "Params",
    .module = "tavrin.kivreport.tsinitinfo.params",
    .base = &Element::spec,
    .doc = "Parameters of the suite.",
    .tag = "params",
    .fields = {field(sym::cli, ""), field(sym::rerun, false), field(sym::uniquetid, false), child<MaxBound>(sym::max),
               child<Report>(sym::report)},
}};

}  // namespace kiv
