// tavrin.kivreport.runinfo: the run-info record of sections, test cases and their kin.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(diags, "diags")
KIV_SHARED_SYM(comments, "comments")
KIV_SHARED_SYM(pauses, "pauses")
KIV_SHARED_SYM(userfields, "userfields")
}  // namespace kiv::sym

namespace kiv {

/// Run-info of sections, test cases, subtests, steps, handlers and job runs.
KIV_DECLARE_ELEMENT(RunInfo, Element);

}  // namespace kiv
