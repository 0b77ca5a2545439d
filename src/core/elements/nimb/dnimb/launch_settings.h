// tavrin.kivreport.nimb.dnimb.launchspec: the launch settings of the simulated-device variant.
#pragma once
#include "element/element.h"

namespace kiv {

/// Image, options and timeout with which the variant launches a simulated device.
KIV_DECLARE_ELEMENT(LaunchSpec, Element);

}  // namespace kiv
