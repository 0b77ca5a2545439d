// The spec of the device command record.
#include "elements/runinfo/device.h"

#include "elements/infra.h"
#include "elements/names.h"

// Field names that only this file uses.
namespace kiv::sym {
// Describes the record of one device command as a table of fields, with no code of its own; the
// symbols made here are the field names that the table needs beyond the shared ones. Nothing in it
// starts, stops or times the command: that is left to the holder.
KIV_SYM(subcmd, "subcmd")
KIV_SYM(libref, "libref")
KIV_SYM(transmit, "transmit")
KIV_SYM(receive, "receive")
KIV_SYM(crash, "crash")
KIV_SYM(reload, "reload")
}  // namespace kiv::sym

namespace kiv {

// The starting value shows which parts are optional. `crash`, `reload` and `traceback`, which the
// schema text lets be absent, begin as none, and so does `runtime`; `subcmd`, `name`, `libref` and
// `transmit` begin as empty text. `receive` is a nested `LogFile`, not text.
const ClassSpec Device::spec{{
    .name = "Device",
    .module = "tavrin.kivreport.runinfo.device",
    .base = &Element::spec,
    .doc = "The record of one command sent to a device.\n\n"
           "Schema: <xs:complexType><xs:sequence><xs:element name=\"starttime\" type=\"xs:dateTime\"/>"
           "<xs:element name=\"subcmd\" type=\"xs:string\"/><xs:element name=\"name\" type=\"xs:string\"/>"
           "<xs:element name=\"libref\" type=\"xs:string\"/><xs:element name=\"transmit\" type=\"xs:string\"/>"
           "<xs:element name=\"receive\" type=\"logfileType\"/>"
           "<xs:element name=\"crash\" type=\"xs:string\" minOccurs=\"0\"/>"
           "<xs:element name=\"reload\" type=\"xs:string\" minOccurs=\"0\"/>"
           "<xs:element name=\"traceback\" type=\"xs:string\" minOccurs=\"0\"/>"
           "<xs:element name=\"stoptime\" type=\"xs:dateTime\"/><xs:element name=\"runtime\" type=\"xs:string\"/>"
           "</xs:sequence></xs:complexType>",
    .tag = "device",
    .fields = {stamp(sym::starttime), field(sym::subcmd, ""), field(sym::name, ""), field(sym::libref, ""),
               field(sym::transmit, ""), child<LogFile>(sym::receive), field(sym::crash, Value()),
               field(sym::reload, Value()), field(sym::traceback, Value()), stamp(sym::stoptime),
               field(sym::runtime, Value())},
}};

}  // namespace kiv
