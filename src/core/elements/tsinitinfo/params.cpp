// The spec of the suite parameters.
#include "elements/tsinitinfo/params.h"

#include "elements/names.h"
#include "elements/tsinitinfo/params/maxbound.h"
#include "elements/tsinitinfo/params/report.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(rerun, "rerun")
KIV_SYM(uniquetid, "uniquetid")
}  // namespace kiv::sym

namespace kiv {

const ClassSpec Params::spec{{
    .name = "Params",
    .module = "tavrin.kivreport.tsinitinfo.params",
    .base = &Element::spec,
    .doc = "Parameters of the suite.",
    .tag = "params",
    .fields = {field(sym::cli, ""), field(sym::rerun, false), field(sym::uniquetid, false), child<MaxBound>(sym::max),
               child<Report>(sym::report)},
    // The limits arrive as texts, as the limits record's own set_args takes them; the error watch's
    // switches as a dictionary of their own.
    .keys = {{key("cli", TypeTag::Text), key("rerun", TypeTag::Bool), key("uniquetid", TypeTag::Bool),
              key("errors", TypeTag::Text).to({sym::max, sym::errors}),
              key("jobs", TypeTag::Text).to({sym::max, sym::jobs}), key("report", TypeTag::Dict).nested({sym::report}),
              key("errwatch", TypeTag::Dict).nested({sym::report, sym::errwatch})}},
}};

}  // namespace kiv
