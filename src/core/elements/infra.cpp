// The specs of the log-file pointer and the cross reference.
#include "elements/infra.h"

namespace kiv {

namespace {

Value slice_attrs() {
    Value a = Value::dict();
    a.as_dict().set("begin", Value(0));
    a.as_dict().set("size", Value(-1));
    return a;
}

}  // namespace

const ClassSpec LogFile::spec{{
    .name = "LogFile",
    .module = "tavrin.kivreport.infra",
    .base = &Element::spec,
    .doc = "Log-file pointer: path and slice of an element's log.",
    .tag = "logfile",
    .fields = {field(sym::attrs, slice_attrs()), field(sym::filepath, "")},
    .keys = {{key("filepath")}},
}};

const ClassSpec XRef::spec{{
    .name = "XRef",
    .module = "tavrin.kivreport.infra",
    .base = &Element::spec,
    .doc = "Cross reference of an init-info record.",
    .tag = "xref",
    .fields = {field(sym::file, "")},
    .keys = {{key("file")}},
}};

}  // namespace kiv
