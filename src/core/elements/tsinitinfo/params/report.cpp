// The spec of the report switches.
#include "elements/tsinitinfo/params/report.h"

#include "elements/tsinitinfo/params/report/errwatch.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(sort, "sort")
KIV_SYM(outofrange, "outofrange")
KIV_SYM(uniquesuites, "uniquesuites")
}  // namespace kiv::sym

namespace kiv {

const ClassSpec Report::spec{{
    .name = "Report",
    .module = "tavrin.kivreport.tsinitinfo.params.report",
    .base = &Element::spec,
    .doc = "Report switches of the suite.",
    .tag = "report",
    // count_common_result_summary is on from the start: its only request turns it off.
    .fields = {field(sym::sort, false), field(sym::outofrange, false), field(sym::uniquesuites, false),
               field(sym::count_common_result_summary, true), child<ErrWatch>(sym::errwatch)},
    .keys = {{key("sort", TypeTag::Bool), key("outofrange", TypeTag::Bool), key("uniquesuites", TypeTag::Bool),
              key("count_common_result_summary", TypeTag::Bool),
              key("errwatch", TypeTag::Dict).nested({sym::errwatch})}},
}};

}  // namespace kiv
