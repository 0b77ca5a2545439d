// tavrin.kivreport.testscriptinitinfo.script.vcs: where a test script lives under version control.
#pragma once
#include "element/element.h"

namespace kiv {

/// The version-control root and repository of a test script's checkout.
KIV_DECLARE_ELEMENT(VCS, Element);

}  // namespace kiv
