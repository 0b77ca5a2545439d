// The spec of the interface record.
#include "elements/initinfo/interface.h"

#include "elements/names.h"

namespace kiv {

namespace {

/// Only nil stands for no interface; any other value is kept as given.
void empty_if_nil(Element &self, Args &) {
    if (self.get(sym::value).is_none()) self.set(sym::value, Value(""));
}

}  // namespace

const ClassSpec Interface::spec{{
    .name = "Interface",
    .module = "tavrin.kivreport.initinfo.interface",
    .base = &Element::spec,
    .doc = "The name of an interface that a test uses.\n\n"
           "Schema: <xs:element name=\"interface\" type=\"xs:string\"/>",
    .tag = "interface",
    .fields = {from_param(sym::value, 0)},
    .params = {{param("itf_name", Value())}},
    .init = &empty_if_nil,
}};

}  // namespace kiv
