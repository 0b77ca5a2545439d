// The spec of the run's limits.
#include "elements/tsinitinfo/params/maxbound.h"

#include "elements/names.h"

namespace kiv {

const ClassSpec MaxBound::spec{{
    .name = "MaxBound",
    .module = "tavrin.kivreport.tsinitinfo.params.maxbound",
    .base = &Element::spec,
    .doc = "The run's limits: the maximum number of errors and of jobs that the job runner forks "
           "(-1: no limit).\n\n"
           "Schema: <xs:element name=\"max\"><xs:complexType><xs:sequence>"
           "<xs:element name=\"errors\" type=\"xs:integer\"/><xs:element name=\"jobs\" type=\"xs:integer\"/>"
           "</xs:sequence></xs:complexType></xs:element>",
    .tag = "max",
    // Integers by default and from the limits request; set_args takes the texts a request sends.
    .fields = {field(sym::errors, 10).kw(), field(sym::jobs, -1).kw()},
    .init_kw = InitKw::Accept,
    .keys = {{key("errors", TypeTag::Text), key("jobs", TypeTag::Text)}},
}};

}  // namespace kiv
