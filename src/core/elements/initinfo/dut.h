// tavrin.kivreport.initinfo.dut: the unit under test of a test.
#pragma once
#include "element/element.h"

namespace kiv {

/// The unit under test, written as a `value` child.
KIV_DECLARE_ELEMENT(DUT, Element);

}  // namespace kiv
