// tavrin.kivreport.testsuite.tshalt: an abort of the whole run.
#pragma once
#include "element/element.h"

namespace kiv {

/// An abort of the whole run: when it happened and of which type.
KIV_DECLARE_ELEMENT(TSHalt, Element);

}  // namespace kiv
