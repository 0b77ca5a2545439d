// The spec of the test-management ids of a test.
#include "elements/initinfo/id/idvanta.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(case_, "case")
KIV_SYM(config, "config")
}  // namespace kiv::sym

namespace kiv {

const ClassSpec IdVanta::spec{{
    .name = "IdVanta",
    .module = "tavrin.kivreport.initinfo.id.idvanta",
    .base = &Element::spec,
    .doc = "The ids under which the test-management service created and stores a test.\n\n"
           "Schema: <xs:element name=\"vanta\" minOccurs=\"0\"><xs:complexType><xs:sequence>"
           "<xs:element name=\"case\" type=\"xs:string\" minOccurs=\"0\"/>"
           "<xs:element name=\"config\" type=\"xs:string\" minOccurs=\"0\"/></xs:sequence></xs:complexType>"
           "</xs:element>",
    .tag = "vanta",
    .fields = {field(sym::case_, Value()), field(sym::config, Value())},
    .keys = {{key("case", TypeTag::Text), key("config", TypeTag::Text)}},
}};

}  // namespace kiv
