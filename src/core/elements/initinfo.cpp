// The spec of the init-info record.
#include "elements/initinfo.h"

#include "elements/infra.h"
#include "elements/initinfo/id.h"

namespace kiv {

const ClassSpec InitInfo::spec{{
    .name = "InitInfo",
    .module = "tavrin.kivreport.initinfo",
    .base = &Element::spec,
    .doc = "Init-info of test cases, subtests and test groups.",
    .tag = "initinfo",
    .fields = {child<Id>(sym::id), child<LogFile>(sym::logfile), child<XRef>(sym::xref), field(sym::name, ""),
               field(sym::description, ""), field(sym::pargs, ""), field(sym::swversion, ""),
               field(sym::hwversion, ""), field(sym::fwversion, ""), field(sym::tstversion, "")},
    // A request's whole dictionary comes here: keys of other records are ignored.
    .keys = {{key("name"), key("description"), key("pargs"), key("swversion"), key("hwversion"), key("fwversion"),
              key("tstversion"), key("platform"), key("interface"), key("dut"), key("id").nested({sym::id}),
              key("xref").nested({sym::xref}), key("logfile").nested({sym::logfile})}},
}};

}  // namespace kiv
