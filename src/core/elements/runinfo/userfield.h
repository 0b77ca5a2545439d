// tavrin.kivreport.runinfo.userfield: a value that the user attaches to a context under a name.
#pragma once
#include "element/element.h"

namespace kiv {

/// A user field: its name in `attrs`, its value as text; written as `<userField name="...">`.
class UserField : public Element {
    KIV_ELEMENT(UserField, Element)

    /// Writes the name attribute and the value as text, nothing else.
    void generate_dom(xml::Sink &sink) override;
};

}  // namespace kiv
