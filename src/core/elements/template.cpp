// The spec of the sample class.
#include "elements/template.h"

namespace kiv {

const ClassSpec SampleClass::spec{{
    .name = "SampleClass",
    .module = "tavrin.kivreport.template",
    .base = &Element::spec,
    .doc = "The smallest element class.",
    .tag = "sometag",
    .methods = {{.name = "some_method", .fn = [](Element &, CallArgs &) { return Value(); }, .returns = "None"}},
}};

}  // namespace kiv
