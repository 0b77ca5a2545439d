// tavrin.kivreport.runinfo: the run-info record of sections, test cases and their kin.
#pragma once
#include "element/element.h"

namespace kiv {

/// Run-info of sections, test cases, subtests, steps, handlers and job runs.
KIV_DECLARE_ELEMENT(RunInfo, Element);

}  // namespace kiv
