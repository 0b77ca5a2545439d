// The spec and XML of the plain list.
#include "elements/toplevel/plainlist.h"

namespace kiv {

const ClassSpec PlainList::spec{{
    .name = "PlainList",
    .module = "tavrin.kivreport.toplevel.plainlist",
    .base = &Element::spec,
    .doc = "A list of texts written as sibling elements.",
    .fields = {from_param(sym::tag, 0), field(sym::items, Value::list())},
    .params = {{param("tag")}},
    .init_kw = InitKw::Accept,  // further keywords are accepted and ignored
    .methods = {{.name = "__len__",
                 .fn = [](Element &e, CallArgs &) { return Value(int64_t(static_cast<PlainList &>(e).size())); }},
                {.name = "append",
                 .params = {param("object")},
                 .fn =
                     [](Element &e, CallArgs &a) {
                         static_cast<PlainList &>(e).append(a[0]);
                         return Value();
                     },
                 .doc = "Adds one value at the end.",
                 .returns = "None"}},
}};

List &PlainList::items() {
    Value *v = own(sym::items);
    if (!v || !v->is_list() || v->as_list().is_tuple) {
        set(sym::items, Value::list());
        v = own(sym::items);
    }
    return v->as_list();
}

size_t PlainList::size() const {
    const Value *v = find(sym::items);
    return v && v->is_list() ? v->as_list().items.size() : 0;
}

void PlainList::generate_dom(xml::Sink &sink) {
    const Value *v = peek(sym::items);  // writing an untouched list makes nothing
    if (!v || !v->is_list()) return;
    Ref<List> list(&v->as_list());  // held: an item's text form may run code that replaces `items`
    Value tagv = get_tag();
    std::string tag = tagv.is_text() ? tagv.as_text() : safe_str(tagv);
    for (size_t i = 0; i < list->items.size(); ++i) {
        const Value item = list->items[i];
        sink.start_element(tag, {});
        // Items are meant to be texts; anything else is written in its text form; none and the
        // empty text leave the element without text.
        if (item.is_text()) {
            if (!item.as_text().empty()) sink.text(item.as_text());
        } else if (!item.is_none()) sink.text(safe_str(item));
        sink.end_element();
    }
}

}  // namespace kiv
