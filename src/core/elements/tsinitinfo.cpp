// The spec of the suite's init-info.
#include "elements/tsinitinfo.h"

#include "elements/names.h"
#include "elements/toplevel/plainlist.h"
#include "elements/tsinitinfo/brixtree.h"
#include "elements/tsinitinfo/params.h"

namespace kiv {

namespace {

/// A list of hosts replaces the host list; any other value is ignored.
void set_hosts(Element &e, const Value &hosts) {
    if (!hosts.is_list()) return;
    Ref<PlainList> pl(new PlainList({Value("host")}));
    for (const Value &h : hosts.as_list().items) pl->append(h);
    e.set(sym::hosts, element_value(pl.get()));
}

}  // namespace

const ClassSpec TsInitInfo::spec{{
    .name = "TsInitInfo",
    .module = "tavrin.kivreport.tsinitinfo",
    .base = &Element::spec,
    .doc = "Init-info of the test suite.",
    .tag = "initinfo",
    .fields = {field(sym::name, ""), field(sym::jobid, ""), field(sym::submitter, ""), field(sym::user, ""),
               field(sym::image, ""), field(sym::testbed, ""), field(sym::release, ""),
               child<PlainList>(sym::hosts, {Value("host")}), child<Brix>(sym::brix), child<Params>(sym::params)},
    // The suite start and the init-info request hand their whole dictionary here: one host is added
    // to the hosts, the parameters go to their records.
    .keys = {{key("name"), key("jobid"), key("submitter"), key("user"), key("image"), key("testbed"), key("release"),
              key("hosts").calls(&set_hosts),
              key("host", TypeTag::Text).append({sym::hosts, sym::items}, maker<PlainList>({Value("host")})),
              key("params", TypeTag::Dict).nested({sym::params})}},
}};

}  // namespace kiv
