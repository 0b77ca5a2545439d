// The spec of a test script's init-info.
#include "elements/testscriptinitinfo.h"

#include "elements/infra.h"
#include "elements/testscriptinitinfo/script.h"

namespace kiv {

const ClassSpec TestScriptInitInfo::spec{{
    .name = "TestScriptInitInfo",
    .module = "tavrin.kivreport.testscriptinitinfo",
    .base = &Element::spec,
    .doc = "Init-info of a test script.",
    .tag = "initinfo",
    .fields = {field(sym::taskid, ""), field(sym::kivhandlers, Value::list()), child<Script>(sym::script),
               field(sym::pargs, ""), child<LogFile>(sym::logfile)},
    .params = {{param("logfilepath", Value(""), TypeSpec::of(TypeTag::Text), {sym::logfile, sym::filepath})}},
    // What the record writes, a request may set; other keys of the request's dictionary are ignored.
    // Handler entries come one by one through their own request.
    .keys = {{key("taskid", TypeTag::Text), key("pargs"), key("script", TypeTag::Dict).nested({sym::script}),
              key("logfile", TypeTag::Dict).nested({sym::logfile})}},
}};

}  // namespace kiv
