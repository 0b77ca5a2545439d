// The spec and package entries of the product-family tree.
#include "elements/tsinitinfo/brixtree.h"

#include "elements/names.h"
#include "elements/tsinitinfo/brixtree/brixpackage.h"
#include "errors/errors.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(packages, "packages")
}  // namespace kiv::sym

namespace kiv {

namespace {

bool is_sequence(const Value &v) { return v.is_list(); }

/// The name and version of a pair as the keywords of a package entry.
Dict pair_args(const Value &pair) {
    const auto &items = pair.as_list().items;
    Dict d;
    d.set("name", items[0]);
    d.set("version", items[1]);
    return d;
}

[[noreturn]] void not_a_pair(const Value &v, std::string_view what) {
    throw ArgumentError(ArgErrorKind::TypeMismatch, {Value(std::string(what)), Value(type_of(v)), Value("packages")});
}

/// Checks a list of (name, version) pairs as `add_packages` takes it.
void check_packages(const Value &packages) {
    if (packages.is_none()) return;
    if (!is_sequence(packages)) not_a_pair(packages, "a list of (name, version) pairs");
    for (const Value &p : held_items(packages.as_list())) {
        if (!is_sequence(p) || p.as_list().items.size() != 2) not_a_pair(p, "a (name, version) pair");
        validate(BrixPackage::spec.defs, pair_args(p));
    }
}

void add_from_key(Element &e, const Value &packages) { static_cast<Brix &>(e).add_packages(packages); }

}  // namespace

const ClassSpec Brix::spec{{
    .name = "Brix",
    .module = "tavrin.kivreport.tsinitinfo.brixtree",
    .base = &Element::spec,
    .doc = "Product-family tree of the suite: its path, its version and the loaded packages.",
    .tag = "brix",
    .fields = {field(sym::path, ""), field(sym::version, ""), field(sym::packages, Value::list())},
    // Packages given here are added to those already held, as `add_packages` adds them.
    .keys = {{key("path", TypeTag::Text), key("version", TypeTag::Text), key("packages").calls(&add_from_key)}},
    .methods = {{.name = "add_packages",
                 .params = {param("packages")},
                 .fn =
                     [](Element &e, CallArgs &a) {
                         static_cast<Brix &>(e).add_packages(a[0]);
                         return Value();
                     },
                 .doc = "Adds one package entry per (name, version) pair of a list.",
                 .returns = "None"}},
}};

void Brix::check_args(const Dict &kw) const {
    Element::check_args(kw);
    if (const Value *p = kw.find("packages")) check_packages(*p);
}

void Brix::add_packages(const Value &packages) {
    check_packages(packages);
    if (packages.is_none()) return;
    std::vector<Value> made;
    made.reserve(packages.as_list().items.size());
    for (const Value &p : held_items(packages.as_list())) {
        Ref<Element> entry(new BrixPackage());
        entry->set_args(pair_args(p));
        made.push_back(element_value(entry.get()));
    }
    Value *l = own(sym::packages);
    if (!l || !l->is_list() || l->as_list().is_tuple) {
        set(sym::packages, Value::list());
        l = own(sym::packages);
    }
    for (Value &v : made) l->as_list().items.push_back(std::move(v));
}

}  // namespace kiv
