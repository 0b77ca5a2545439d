// tavrin.kivreport.results.rollupoutcome: one result derived from the sections it covers.
#pragma once
#include "element/element.h"

namespace kiv {

/// One roll-up result that a holder assigns; written by the generic rule.
KIV_DECLARE_ELEMENT(RollUpOutcome, Element);

}  // namespace kiv
