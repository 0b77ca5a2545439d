// tavrin.kivreport.testscript.testscripthalt: the record of a test script's abort.
#pragma once
#include "element/element.h"

namespace kiv {

/// When a test script was aborted and the abort file that says so; set by direct assignment only.
KIV_DECLARE_ELEMENT(TestScriptHalt, Element);

}  // namespace kiv
