// The spec and XML of the mail enclosure.
#include "elements/testsuite/mailenclosure.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(location, "location")
}  // namespace kiv::sym

namespace kiv {

const ClassSpec MailEnclosure::spec{{
    .name = "MailEnclosure",
    .module = "tavrin.kivreport.testsuite.mailenclosure",
    .base = &Element::spec,
    .doc = "A file to go out with the run's e-mail report; its holder assigns the location.",
    .tag = "mailEnclosure",
    .fields = {field(sym::location, "")},
}};

void MailEnclosure::generate_dom(xml::Sink &sink) {
    Value tag = get_tag();
    std::string scratch;
    sink.start_element(safe_text(tag, scratch), {});
    // A location that is not text is written in its text form; none as empty text.
    if (const Value *v = find(sym::location); v && !v->is_none()) {
        std::string_view text = safe_text(*v, scratch);
        if (!text.empty()) sink.text(text);
    }
    sink.end_element();
}

}  // namespace kiv
