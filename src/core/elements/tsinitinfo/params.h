// tavrin.kivreport.tsinitinfo.params: the parameters of the suite's init-info.
#pragma once
#include "element/element.h"

namespace kiv {

/// Parameters of the suite's init-info: the command line, flags, limits and report switches.
KIV_DECLARE_ELEMENT(Params, Element);

}  // namespace kiv
