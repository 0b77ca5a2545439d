// tavrin.kivreport.testscriptinitinfo: the init-info record of a test script.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(taskid, "taskid")
}  // namespace kiv::sym

namespace kiv {

/// Init-info of a test script: task id, handler entries, script record, log file.
KIV_DECLARE_ELEMENT(TestScriptInitInfo, Element);

}  // namespace kiv
