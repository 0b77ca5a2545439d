// The spec of the test-management record: the post and the attributes become records.
#include "elements/vanta.h"

#include "elements/vanta/vantaattributes.h"
#include "elements/vanta/vantapost.h"
#include "errors/errors.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(post, "post")
KIV_SYM(bgPost, "bgPost")
}  // namespace kiv::sym

namespace kiv {

namespace {

/// The post record: made by the first `post`, updated by the next ones.
void record_post(Element &e, const Value &given) {
    const Value *cur = e.find(sym::post);
    Element *p = cur && cur->is_element() ? cur->as_element() : nullptr;
    Ref<Element> made;
    if (!p) p = (made = Ref<Element>(new VantaPost())).get();
    p->set_args(given.is_dict() ? given.as_dict() : Dict());
    if (made) e.set(sym::post, element_value(p));
}

/// The keywords of one attribute record: a dictionary, nil standing for an empty one.
const Dict &attribute_args(const Value &item, const Dict &empty) {
    if (item.is_none()) return empty;
    if (!item.is_dict())
        throw ArgumentError(ArgErrorKind::TypeMismatch,
                            {Value(TypeTag::Dict), Value(type_of(item)), Value("attributes")});
    return item.as_dict();
}

/// One attribute record per dictionary of the list, added after those already held.
void add_attributes(Element &e, const Value &given) {
    if (!given.is_list()) return;
    Dict empty;
    std::vector<Value> made;
    for (const Value &item : held_items(given.as_list())) {
        Ref<Element> a(new VantaAttribute());
        a->set_args(attribute_args(item, empty));
        made.push_back(element_value(a.get()));
    }
    Value *l = e.own(sym::attributes);
    if (!l || !l->is_list() || l->as_list().is_tuple) {
        e.set(sym::attributes, Value::list());
        l = e.own(sym::attributes);
    }
    for (Value &v : made) l->as_list().items.push_back(std::move(v));
}

}  // namespace

const ClassSpec Vanta::spec{{
    .name = "Vanta",
    .module = "tavrin.kivreport.vanta",
    .base = &Element::spec,
    .doc = "Test-management record of the suite: server name, post record, background-post flag and "
           "attribute records.",
    .tag = "vanta",
    .fields = {field(sym::dnsname, ""), field(sym::post, Value()), field(sym::bgPost, false),
               field(sym::attributes, Value::list())},
    .keys = {{key("dnsname", TypeTag::Text), key("post", TypeTag::Dict).calls(&record_post),
              key("bgPost", {TypeTag::Bool, TypeTag::Int}),
              key("attributes", {TypeTag::List, TypeTag::Tuple}).calls(&add_attributes)}},
}};

void Vanta::check_args(const Dict &kw) const {
    Element::check_args(kw);
    if (const Value *p = kw.find("post"); p && p->is_dict()) {
        const Value *cur = find(sym::post);
        if (cur && cur->is_element() && cur->as_element()) cur->as_element()->check_args(p->as_dict());
        else validate(VantaPost::spec.defs, p->as_dict());
    }
    if (const Value *a = kw.find("attributes"); a && a->is_list()) {
        Dict empty;
        for (const Value &item : held_items(a->as_list()))
            validate(VantaAttribute::spec.defs, attribute_args(item, empty));
    }
}

}  // namespace kiv
