// The spec of a test script's init-info.
#include "elements/testscriptinitinfo.h"

#include "elements/infra.h"
#include "elements/names.h"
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
}};

}  // namespace kiv
