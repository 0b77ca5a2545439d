// The spec of the user field.
#include "elements/runinfo/userfield.h"

#include "elements/name_value_record.h"
#include "elements/names.h"

namespace kiv {

const ClassSpec UserField::spec{{
    .name = "UserField",
    .module = "tavrin.kivreport.runinfo.userfield",
    .base = &Element::spec,
    .doc = "A value that the user attaches to a context under a name of the user's choosing.\n\n"
           "Schema: <xs:element name=\"userField\"><xs:complexType><xs:simpleContent>"
           "<xs:extension base=\"xs:string\"><xs:attribute name=\"name\" type=\"xs:string\"/>"
           "</xs:extension></xs:simpleContent></xs:complexType></xs:element>",
    .tag = "userField",
    // The constructor takes the name only inside `attrs`; `set_args` takes it as `name`.
    .fields = {field(sym::attrs, name_attrs()), field(sym::value, "").kw()},
    .init_kw = InitKw::Accept,
    .init = &take_name_from_attrs,
    .keys = {{key("name", TypeTag::Text).into_attr("name"), key("value", TypeTag::Text)}},
}};

void UserField::generate_dom(xml::Sink &sink) { write_name_value(*this, sink); }

}  // namespace kiv
