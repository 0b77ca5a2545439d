// tavrin.kivreport.vanta.vantaattributes: one global attribute of the run's test-management record.
#pragma once
#include "element/element.h"

namespace kiv {

/// A test-management attribute: its name in `attrs`, its value as text; written as `<attribute name="...">`.
class VantaAttribute : public Element {
    KIV_ELEMENT(VantaAttribute, Element)

    /// Writes the name attribute and the value as text, nothing else.
    void generate_dom(xml::Sink &sink) override;
};

}  // namespace kiv
