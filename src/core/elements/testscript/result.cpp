// The spec and XML of the result element.
#include "elements/testscript/result.h"

#include "elements/names.h"

namespace kiv {

namespace {

Value auto_mode() {
    Value a = Value::dict();
    a.as_dict().set("mode", Value("auto"));
    return a;
}

}  // namespace

const ClassSpec Result::spec{{
    .name = "Result",
    .module = "tavrin.kivreport.testscript.result",
    .base = &Element::spec,
    .doc = "The result of one context: its value and the mode that says how it was determined.",
    .tag = "result",
    .fields = {field(sym::attrs, auto_mode()), field(sym::value, "")},
    .keys = {{key("mode", TypeTag::Text).into_attr("mode"), key("value", TypeTag::Text).mandatory()}},
    .packed = {{sym::value}},
}};

void Result::generate_dom(xml::Sink &sink) {
    xml::Attrs attrs;
    unicode_attrs(attrs);
    Value tag = get_tag();
    std::string scratch;
    sink.start_element(safe_text(tag, scratch), attrs);
    // A nil value is written as empty text; any other value that is not text in its text form.
    if (const Value *v = find(sym::value); v && !v->is_none()) {
        std::string_view text = safe_text(*v, scratch);
        if (!text.empty()) sink.text(text);
    }
    sink.end_element();
}

}  // namespace kiv
