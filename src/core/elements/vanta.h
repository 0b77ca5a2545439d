// tavrin.kivreport.vanta: the test-management record of the suite.
#pragma once
#include "element/element.h"

namespace kiv {

/// Test-management record of the suite: server name, post command, attributes.
KIV_DECLARE_ELEMENT(Vanta, Element);

}  // namespace kiv
