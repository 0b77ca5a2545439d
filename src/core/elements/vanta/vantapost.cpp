// The spec of the test-management post record.
#include "elements/vanta/vantapost.h"

#include "elements/names.h"

// Field names that only this file uses.
namespace kiv::sym {
// Describes the post record as data only, with no hooks of its own. Vanta's record_post creates
// the record on the first `post` and updates that same one afterwards.
KIV_SYM(status, "status")
KIV_SYM(cmd, "cmd")
}  // namespace kiv::sym

namespace kiv {

// An unset `error` differs from the empty texts of the other two. Vanta::check_args validates
// against this spec while no post record exists yet.
const ClassSpec VantaPost::spec{{
    .name = "VantaPost",
    .module = "tavrin.kivreport.vanta.vantapost",
    .base = &Element::spec,
    .doc = "The state of posting the run's test result record to the test-management service.\n\n"
           "Schema: <xs:complexType><xs:sequence><xs:element name=\"status\" type=\"xs:string\"/>"
           "<xs:element name=\"cmd\" type=\"xs:string\"/>"
           "<xs:element name=\"error\" type=\"xs:string\" minOccurs=\"0\"/></xs:sequence></xs:complexType>",
    .tag = "post",
    .fields = {field(sym::status, "").kw(), field(sym::cmd, "").kw(), field(sym::error, Value()).kw()},
    .init_kw = InitKw::Accept,
    .keys = {{key("status", TypeTag::Text), key("cmd", TypeTag::Text), key("error", TypeTag::Text)}},
}};

}  // namespace kiv
