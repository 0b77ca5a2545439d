// tavrin.kivreport.tsinitinfo.params.report: the report switches of the suite's parameters.
#pragma once
#include "element/element.h"

namespace kiv {

/// Report switches of the suite's parameters, with the error watch.
KIV_DECLARE_ELEMENT(Report, Element);

}  // namespace kiv
