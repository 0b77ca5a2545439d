// tavrin.kivreport.tsinitinfo.params.maxbound: the run's limits.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(jobs, "jobs")
}  // namespace kiv::sym

namespace kiv {

/// The run's limits: the maximum number of errors and of jobs (-1: no limit).
KIV_DECLARE_ELEMENT(MaxBound, Element);

}  // namespace kiv
