// The spec of the test-script abort record.
#include "elements/testscript/testscripthalt.h"

#include "elements/names.h"

namespace kiv {

// Describes an abort record with one optional parameter: `abortfile` becomes empty text when none
// is given, and `time` is declared as a stamp.
const ClassSpec TestScriptHalt::spec{{
    .name = "TestScriptHalt",
    .module = "tavrin.kivreport.testscript.testscripthalt",
    .base = &Element::spec,
    .doc = "When a test script was aborted and the name of the abort file.",
    .tag = "abort",
    .fields = {stamp(sym::time), from_param(sym::abortfile, 0)},
    .params = {{param("abortfile", Value(""))}},
}};

}  // namespace kiv
