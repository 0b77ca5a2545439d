// tavrin.kivreport.nimb.nimbinitinfo: how a simulated device is started.
#pragma once
#include "element/element.h"

namespace kiv {

/// Image, application id, options, host, directory, timeout and server log of a simulated device.
KIV_DECLARE_ELEMENT(NimbInitInfo, Element);

}  // namespace kiv
