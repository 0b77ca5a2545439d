// tavrin.kivreport.infra: the log-file pointer and the cross reference.
#pragma once
#include "element/element.h"

namespace kiv {

/// Log-file pointer of an element: `filepath` and the slice attributes `begin` and `size`.
KIV_DECLARE_ELEMENT(LogFile, Element);

/// Cross reference of an init-info record (`file`).
KIV_DECLARE_ELEMENT(XRef, Element);

}  // namespace kiv
