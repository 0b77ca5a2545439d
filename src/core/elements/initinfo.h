// tavrin.kivreport.initinfo: the init-info record of test cases, subtests and test groups.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(swversion, "swversion")
KIV_SHARED_SYM(hwversion, "hwversion")
KIV_SHARED_SYM(fwversion, "fwversion")
KIV_SHARED_SYM(tstversion, "tstversion")
}  // namespace kiv::sym

namespace kiv {

/// Init-info of test cases, subtests and test groups.
KIV_DECLARE_ELEMENT(InitInfo, Element);

}  // namespace kiv
