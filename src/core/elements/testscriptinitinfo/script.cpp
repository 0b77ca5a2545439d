// The spec of the script record.
#include "elements/testscriptinitinfo/script.h"

namespace kiv {

// Describes a plain record whose three fields start as empty text and can each be set through a
// key of the same name.
const ClassSpec Script::spec{{
    .name = "Script",
    .module = "tavrin.kivreport.testscriptinitinfo.script",
    .base = &Element::spec,
    .doc = "Script record of a test script.",
    .tag = "script",
    .fields = {field(sym::name, ""), field(sym::path, ""), field(sym::version, "")},
    .keys = {{key("name"), key("path"), key("version")}},
}};

}  // namespace kiv
