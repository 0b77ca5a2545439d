// tavrin.kivreport.tsinitinfo.params.report: the report switches of the suite's parameters.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(count_common_result_summary, "count_common_result_summary")
KIV_SHARED_SYM(errwatch, "errwatch")
}  // namespace kiv::sym

namespace kiv {

/// Report switches of the suite's parameters, with the error watch.
KIV_DECLARE_ELEMENT(Report, Element);

}  // namespace kiv
