// tavrin.kivreport.initinfo.id: identity of a test case or subtest.
#pragma once
#include "element/element.h"

namespace kiv {

/// Identity of a test case or subtest: its id in `attrs["name"]`, the kind and value of the id.
KIV_DECLARE_ELEMENT(Id, Element);

}  // namespace kiv
