// Name-and-value records: a writer that never fails on a value, whatever its kind.
#include "elements/name_value_record.h"

#include "elements/names.h"

namespace kiv {

Value name_attrs() {
    Value a = Value::dict();
    a.as_dict().set("name", Value(""));
    return a;
}

// Without an attrs dictionary, or without a name in it, the name already set stays.
void take_name_from_attrs(Element &self, Args &args) {
    const Value *given = args.kw.find("attrs");
    if (!given || !given->is_dict()) return;
    if (const Value *n = given->as_dict().find("name")) self.set_entry(sym::attrs, "name", *n);
}

void write_name_value(const Element &self, xml::Sink &sink) {
    DepthGuard depth;
    xml::Attrs attrs;
    // Attributes that are not a dictionary are left out, and the element is still written.
    Value given = self.get_attrs();
    if (given.is_dict()) text_entries(given.as_dict(), attrs, true);
    Value tag = self.get_tag();
    std::string scratch;
    sink.start_element(safe_text(tag, scratch), attrs);
    // Only nil and values with an empty text form write no text; the test is not truthiness, so
    // zero or false is still written.
    if (const Value *v = self.find(sym::value); v && !v->is_none()) {
        std::string text = safe_str(*v);
        if (!text.empty()) sink.text(text);
    }
    sink.end_element();
}

}  // namespace kiv
