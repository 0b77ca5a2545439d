// The spec of the test-management attribute.
#include "elements/vanta/vantaattributes.h"

#include "elements/name_value_record.h"
#include "elements/names.h"

namespace kiv {

const ClassSpec VantaAttribute::spec{{
    .name = "VantaAttribute",
    .module = "tavrin.kivreport.vanta.vantaattributes",
    .base = &Element::spec,
    .doc = "One global attribute of the run's test-management record: a name and a value.\n\n"
           "Schema: <xs:element name=\"attribute\" minOccurs=\"0\" maxOccurs=\"unbounded\"><xs:complexType>"
           "<xs:simpleContent><xs:extension base=\"xs:string\"><xs:attribute name=\"name\" type=\"xs:string\"/>"
           "</xs:extension></xs:simpleContent></xs:complexType></xs:element>",
    .tag = "attribute",
    // The constructor takes the name only inside `attrs`; `set_args` takes it as `name`.
    .fields = {field(sym::attrs, name_attrs()), field(sym::value, "").kw()},
    .init_kw = InitKw::Accept,
    .init = &take_name_from_attrs,
    .keys = {{key("name", TypeTag::Text).into_attr("name"), key("value", TypeTag::Text)}},
}};

void VantaAttribute::generate_dom(xml::Sink &sink) { write_name_value(*this, sink); }

}  // namespace kiv
