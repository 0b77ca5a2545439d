// The spec of the unit-under-test record.
#include "elements/initinfo/dut.h"

#include "elements/names.h"

namespace kiv {

namespace {

/// Every false argument (nil, empty text, zero, false) stands for no unit: the empty text.
void empty_unless_true(Element &self, Args &) {
    if (!self.get(sym::value).truthy()) self.set(sym::value, Value(""));
}

}  // namespace

const ClassSpec DUT::spec{{
    .name = "DUT",
    .module = "tavrin.kivreport.initinfo.dut",
    .base = &Element::spec,
    .doc = "The unit under test of a test.\n\n"
           "Schema: <xs:element name=\"dut\" type=\"xs:string\"/>",
    .tag = "dut",
    .fields = {from_param(sym::value, 0)},
    .params = {{param("value", Value())}},
    .init = &empty_unless_true,
}};

}  // namespace kiv
