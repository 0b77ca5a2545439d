// tavrin.kivreport.nimb.nimblive: a live simulated device.
#pragma once
#include "element/element.h"

namespace kiv {

/// Image, application id, options, timeout and device of a live simulated device.
KIV_DECLARE_ELEMENT(NimbLive, Element);

}  // namespace kiv
