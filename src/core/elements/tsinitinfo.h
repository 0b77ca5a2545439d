// tavrin.kivreport.tsinitinfo: the init-info record of the test suite.
#pragma once
#include "element/element.h"

namespace kiv {

/// Init-info of the test suite: job texts, hosts, product-family tree and parameters.
KIV_DECLARE_ELEMENT(TsInitInfo, Element);

}  // namespace kiv
