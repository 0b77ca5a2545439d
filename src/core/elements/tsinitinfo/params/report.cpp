// The spec of the report switches.
#include "elements/tsinitinfo/params/report.h"

#include "elements/tsinitinfo/params/report/errwatch.h"

namespace kiv {

const ClassSpec Report::spec{{
    .name = "Report",
    .module = "tavrin.kivreport.tsinitinfo.params.report",
    .base = &Element::spec,
    .doc = "Report switches of the suite.",
    .tag = "report",
    .fields = {field(sym::sort, false), field(sym::outofrange, false), field(sym::uniquesuites, false),
               field(sym::count_common_result_summary, false), child<ErrWatch>(sym::errwatch)},
}};

}  // namespace kiv
