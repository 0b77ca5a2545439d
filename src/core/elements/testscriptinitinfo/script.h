// tavrin.kivreport.testscriptinitinfo.script: the script record of a test script's init-info.
#pragma once
#include "element/element.h"

namespace kiv {

/// Script record of a test script's init-info: name, path and version.
KIV_DECLARE_ELEMENT(Script, Element);

}  // namespace kiv
