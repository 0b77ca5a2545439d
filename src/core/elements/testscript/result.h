// tavrin.kivreport.testscript.result: the result element that every context carries.
#pragma once
#include "element/element.h"

namespace kiv {

/// The result of one context: a value and, in `attrs`, the mode that says how it was determined.
/// Written as one element whose text is the value.
class Result : public Element {
    KIV_ELEMENT(Result, Element)

    void generate_dom(xml::Sink &sink) override;
};

}  // namespace kiv
