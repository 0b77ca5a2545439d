// The spec of the abort record, and its start on the first update.
#include "elements/runinfo/abort.h"

#include "elements/names.h"

namespace kiv {

const ClassSpec Abort::spec{{
    .name = "Abort",
    .module = "tavrin.kivreport.runinfo.abort",
    .base = &Element::spec,
    .doc = "The record that a section was aborted because a given condition was met.\n\n"
           "Schema: <xs:element name=\"abort\" minOccurs=\"0\"><xs:complexType><xs:sequence>"
           "<xs:element name=\"starttime\" type=\"xs:dateTime\"/><xs:element name=\"condition\" type=\"xs:string\"/>"
           "<xs:element name=\"abortfile\" type=\"xs:string\"/></xs:sequence></xs:complexType></xs:element>",
    .tag = "abort",
    .fields = {stamp(sym::starttime), field(sym::condition, "").kw(), field(sym::abortfile, "").kw()},
    .init_kw = InitKw::Accept,
    // Stored as given: the abort request has checked its keys already.
    .keys = {{key("condition"), key("abortfile")}},
}};

void Abort::set_args(const Dict &kw) {
    Element::set_args(kw);
    if (!isstarted()) start();
}

}  // namespace kiv
