// The spec of the source-control record.
#include "elements/testscriptinitinfo/script/vcs.h"

// Field names that only this file uses.
namespace kiv::sym {
// Describes a source-control record purely as data: two field names and a class spec for the
// shared Element code, with no methods of its own.
KIV_SYM(root, "root")
KIV_SYM(repository, "repository")
}  // namespace kiv::sym

namespace kiv {

// Both fields start as empty text and can also be given as keywords at construction; the keys used
// by set_args are typed as text.
const ClassSpec VCS::spec{{
    .name = "VCS",
    .module = "tavrin.kivreport.testscriptinitinfo.script.vcs",
    .base = &Element::spec,
    .doc = "Where the test script lives under version control: the root and the repository of its "
           "checkout.\n\n"
           "Schema: <xs:element name=\"vcs\" minOccurs=\"0\"><xs:complexType><xs:sequence>"
           "<xs:element name=\"root\" type=\"xs:string\"/><xs:element name=\"repository\" type=\"xs:string\"/>"
           "</xs:sequence></xs:complexType></xs:element>",
    .tag = "vcs",
    .fields = {field(sym::root, "").kw(), field(sym::repository, "").kw()},
    .init_kw = InitKw::Accept,
    .keys = {{key("root", TypeTag::Text), key("repository", TypeTag::Text)}},
}};

}  // namespace kiv
