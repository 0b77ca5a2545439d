// The spec of the test-management record.
#include "elements/vanta.h"

namespace kiv {

const ClassSpec Vanta::spec{{
    .name = "Vanta",
    .module = "tavrin.kivreport.vanta",
    .base = &Element::spec,
    .doc = "Test-management record of the suite.",
    .tag = "vanta",
    .fields = {field(sym::dnsname, ""), field(sym::post, Value()), field(sym::bgPost, false),
               field(sym::attributes, Value::list())},
    .keys = {{key("dnsname"), key("post"), key("bgPost"), key("attributes")}},
}};

}  // namespace kiv
