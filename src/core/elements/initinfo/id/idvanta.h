// tavrin.kivreport.initinfo.id.idvanta: the test-management ids of a test.
#pragma once
#include "element/element.h"

namespace kiv {

/// The case id and config id under which test management stores a test.
KIV_DECLARE_ELEMENT(IdVanta, Element);

}  // namespace kiv
