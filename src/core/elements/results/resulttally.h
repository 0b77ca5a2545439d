// tavrin.kivreport.results.resulttally: counts of results, pauses, cleans, reloads and crashes.
#pragma once
#include "element/element.h"

namespace kiv {

/// Eight counts that a holder assigns; written by the generic rule.
KIV_DECLARE_ELEMENT(ResultTally, Element);

}  // namespace kiv
