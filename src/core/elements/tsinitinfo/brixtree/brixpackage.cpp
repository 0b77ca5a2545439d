// The spec of a loaded package.
#include "elements/tsinitinfo/brixtree/brixpackage.h"

#include "elements/names.h"

namespace kiv {

// Describes the `package` element purely as data: name and version start as an empty Value, can be
// given as constructor keywords, and are accepted as text only. It sets no init hook and no key
// handler.
const ClassSpec BrixPackage::spec{{
    .name = "BrixPackage",
    .module = "tavrin.kivreport.tsinitinfo.brixtree.brixpackage",
    .base = &Element::spec,
    .doc = "The name and version of one loaded package of the product family.\n\n"
           "Schema: <xs:complexType><xs:sequence><xs:element name=\"name\"/><xs:element name=\"version\"/>"
           "</xs:sequence></xs:complexType>",
    .tag = "package",
    .fields = {field(sym::name, Value()).kw(), field(sym::version, Value()).kw()},
    .init_kw = InitKw::Accept,
    .keys = {{key("name", TypeTag::Text), key("version", TypeTag::Text)}},
}};

}  // namespace kiv
