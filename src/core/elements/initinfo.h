// tavrin.kivreport.initinfo: the init-info record of test cases, subtests and test groups.
#pragma once
#include "element/element.h"

namespace kiv {

/// Init-info of test cases, subtests and test groups.
KIV_DECLARE_ELEMENT(InitInfo, Element);

}  // namespace kiv
