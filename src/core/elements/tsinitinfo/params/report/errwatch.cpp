// The spec of the error watch, and its constructor's test of the switches.
#include "elements/tsinitinfo/params/report/errwatch.h"

#include "elements/names.h"
#include "errors/errors.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(alignment, "alignment")
}  // namespace kiv::sym

namespace kiv {

namespace {

/// A switch given to the constructor must be a boolean, not an integer or nil.
void take_switches(Element &self, Args &args) {
    for (Sym s : {sym::alignment, sym::traceback}) {
        const Value *v = args.kw.find(sym_name(s));
        if (!v) continue;
        if (!v->is_bool()) throw ServerError(FaultCode::InvalidOptionError, faultmsg::invalid_option());
        self.set(s, *v);
    }
}

}  // namespace

const ClassSpec ErrWatch::spec{{
    .name = "ErrWatch",
    .module = "tavrin.kivreport.tsinitinfo.params.report.errwatch",
    .base = &Element::spec,
    .doc = "The error watch: whether alignment errors and traceback errors are reported.\n\n"
           "Schema: <xs:element name=\"errwatch\"><xs:complexType><xs:sequence>"
           "<xs:element name=\"alignment\" type=\"xs:boolean\"/><xs:element name=\"traceback\" type=\"xs:boolean\"/>"
           "</xs:sequence></xs:complexType></xs:element>",
    .tag = "errwatch",
    .fields = {field(sym::alignment, Value()), field(sym::traceback, Value())},
    .init_kw = InitKw::Accept,
    .init = &take_switches,
    .keys = {{key("alignment", TypeTag::Bool), key("traceback", TypeTag::Bool)}},
}};

}  // namespace kiv
