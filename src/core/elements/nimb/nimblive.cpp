// The spec of a live simulated device.
#include "elements/nimb/nimblive.h"

#include "elements/infra.h"
#include "elements/names.h"

// Field names that only this file uses.
namespace kiv::sym {
// Describes as one table an element tagged `nimblive`, with no code of its own; the symbol for
// `device` is made here because that table needs it.
KIV_SYM(device, "device")
}  // namespace kiv::sym

namespace kiv {

// Only `image` is a nested element. `device` is a plain text field, not a child record, and like
// `appid`, `options` and `timeout` it begins as empty text.
const ClassSpec NimbLive::spec{{
    .name = "NimbLive",
    .module = "tavrin.kivreport.nimb.nimblive",
    .base = &Element::spec,
    .doc = "A live simulated device: its image, application id, options, timeout and the device used.\n\n"
           "Schema: <xs:element name=\"nimblive\"><xs:complexType><xs:sequence><xs:element ref=\"image\"/>"
           "<xs:element name=\"appid\" type=\"xs:integer\"/><xs:element name=\"options\" type=\"xs:string\"/>"
           "<xs:element name=\"timeout\" type=\"xs:integer\"/><xs:element name=\"device\" type=\"xs:string\"/>"
           "</xs:sequence></xs:complexType></xs:element>",
    .tag = "nimblive",
    .fields = {child<Image>(sym::image), field(sym::appid, ""), field(sym::options, ""), field(sym::timeout, ""),
               field(sym::device, "")},
}};

}  // namespace kiv
