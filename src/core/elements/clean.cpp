// The specs of the clean section and its init-info.
#include "elements/clean.h"

#include "elements/names.h"
#include "elements/runinfo.h"
#include "elements/testscript/result.h"
#include "elements/testscriptinitinfo/script.h"

namespace kiv {

const ClassSpec Clean::spec{{
    .name = "Clean",
    .module = "tavrin.kivreport.clean",
    .base = &Element::spec,
    .doc = "The clean section of a test suite: times, init-info, run-info and result.",
    // The tag is taken as given, an empty one included.
    .fields = {from_param(sym::tag, 0), stamp(sym::starttime), stamp(sym::stoptime), span(sym::runtime),
               child<CleanInit>(sym::initinfo), child<RunInfo>(sym::runinfo), child<Result>(sym::result)},
    .params = {{param("tag", Value("clean"))}},
    .context = {CtxKind::Clean, {"stop_clean"}, {{"clean", {"stop_clean"}}}},
}};

const ClassSpec CleanInit::spec{{
    .name = "CleanInit",
    .module = "tavrin.kivreport.clean",
    .base = &Element::spec,
    .doc = "Init-info of the clean section: the clean script and its arguments.",
    .tag = "initinfo",
    .fields = {field(sym::pargs, ""), child<Script>(sym::script)},
    .init_kw = InitKw::Accept,  // keyword values are accepted and have no effect
    // A script given as text replaces the script record.
    .keys = {{key("script", TypeTag::Text), key("pargs", TypeTag::Text)}},
}};

}  // namespace kiv
