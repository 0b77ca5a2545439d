// The spec of the suite abort.
#include "elements/testsuite/tshalt.h"

#include "elements/names.h"

namespace kiv {

// Describes the record that the suite creates afresh for each abort it is given; both fields start
// empty and their keys are typed as text.
const ClassSpec TSHalt::spec{{
    .name = "TSHalt",
    .module = "tavrin.kivreport.testsuite.tshalt",
    .base = &Element::spec,
    .doc = "An abort of the whole run: its time and type (the signal received).",
    .tag = "abort",
    .fields = {field(sym::time, ""), field(sym::type, "")},
    .keys = {{key("time", TypeTag::Text), key("type", TypeTag::Text)}},
}};

}  // namespace kiv
