// The spec and package list of the product-family tree.
#include "elements/tsinitinfo/brixtree.h"

namespace kiv {

const ClassSpec Brix::spec{{
    .name = "Brix",
    .module = "tavrin.kivreport.tsinitinfo.brixtree",
    .base = &Element::spec,
    .doc = "Product-family tree of the suite.",
    .tag = "brix",
    .fields = {field(sym::path, ""), field(sym::version, ""), field(sym::packages, Value::list())},
    .keys = {{key("path"), key("version")}},
    .methods = {{.name = "add_packages",
                 .params = {param("packages")},
                 .fn = [](Element &e, CallArgs &a) {
                     static_cast<Brix &>(e).add_packages(a[0]);
                     return Value();
                 },
                 .doc = "Adds the packages of a list of (name, version) pairs.",
                 .returns = "None"}},
}};

void Brix::add_packages(const Value &packages) {
    Value *l = own(sym::packages);
    if (!l || !l->is_list()) {
        set(sym::packages, Value::list());
        l = own(sym::packages);
    }
    if (packages.is_list())
        for (const Value &p : packages.as_list().items) l->as_list().items.push_back(p);
}

}  // namespace kiv
