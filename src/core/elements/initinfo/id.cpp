// The spec of the identity record.
#include "elements/initinfo/id.h"

namespace kiv {

namespace {

// Builds a new dictionary whose name entry is present from the start, as empty text.
Value name_attr() {
    Value a = Value::dict();
    a.as_dict().set("name", Value(""));
    return a;
}

}  // namespace

// The key "name" goes into the attrs dictionary, while idtypechoice, idtypevalue and variance set
// the fields of the same names.
const ClassSpec Id::spec{{
    .name = "Id",
    .module = "tavrin.kivreport.initinfo.id",
    .base = &Element::spec,
    .doc = "Identity of a test case or subtest.",
    .tag = "id",
    .fields = {field(sym::attrs, name_attr()), field(sym::idtypechoice, ""), field(sym::idtypevalue, ""),
               field(sym::variance, "")},
    .keys = {{key("idtypechoice"), key("idtypevalue"), key("variance"), key("name").into_attr("name")}},
}};

}  // namespace kiv
