// The spec of the variant's launch settings.
#include "elements/nimb/dnimb/launch_settings.h"

#include "elements/infra.h"
#include "elements/names.h"

namespace kiv {

// Declares, purely as data, an element tagged `launchspec` that nests an `Image` child beside two
// plain fields. Both `options` and `timeout` begin as empty text, so a timeout that nobody
// assigned is not a number and differs from zero.
const ClassSpec LaunchSpec::spec{{
    .name = "LaunchSpec",
    .module = "tavrin.kivreport.nimb.dnimb.launchspec",
    .base = &Element::spec,
    .doc = "The launch settings of the simulated-device variant: image, options, timeout.\n\n"
           "Schema: <xs:element name=\"launchspec\"><xs:complexType><xs:sequence><xs:element ref=\"image\"/>"
           "<xs:element name=\"options\" type=\"xs:string\"/><xs:element name=\"timeout\" type=\"xs:integer\"/>"
           "</xs:sequence></xs:complexType></xs:element>",
    .tag = "launchspec",
    .fields = {child<Image>(sym::image), field(sym::options, ""), field(sym::timeout, "")},
}};

}  // namespace kiv
