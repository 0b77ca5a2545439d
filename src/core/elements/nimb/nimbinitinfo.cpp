// The spec of the start settings of a simulated device.
#include "elements/nimb/nimbinitinfo.h"

#include "elements/infra.h"
#include "elements/names.h"

// Field names that only this file uses.
namespace kiv::sym {
// Describes as one table an element tagged `initinfo`, with no code of its own; the symbol for
// `host` is made here because that table needs it.
KIV_SYM(host, "host")
}  // namespace kiv::sym

namespace kiv {

// `image` and `logfile` are nested elements with specs of their own. The other five fields begin
// as empty text, even `appid` and `timeout`, which the schema text types as integers, so a reader
// must expect empty text there.
const ClassSpec NimbInitInfo::spec{{
    .name = "NimbInitInfo",
    .module = "tavrin.kivreport.nimb.nimbinitinfo",
    .base = &Element::spec,
    .doc = "How a simulated device is started: its image, application id, options, host, directory, "
           "timeout and server log.\n\n"
           "Schema: <xs:element name=\"initinfo\"><xs:complexType><xs:sequence><xs:element ref=\"image\"/>"
           "<xs:element name=\"appid\" type=\"xs:integer\"/><xs:element name=\"options\" type=\"xs:string\"/>"
           "<xs:element name=\"host\" type=\"xs:string\"/><xs:element name=\"path\" type=\"xs:string\"/>"
           "<xs:element name=\"timeout\" type=\"xs:integer\"/><xs:element ref=\"logfile\"/></xs:sequence>"
           "</xs:complexType></xs:element>",
    .tag = "initinfo",
    .fields = {field(sym::appid, ""), field(sym::options, ""), field(sym::timeout, ""), field(sym::path, ""),
               field(sym::host, ""), child<Image>(sym::image), child<LogFile>(sym::logfile)},
}};

}  // namespace kiv
