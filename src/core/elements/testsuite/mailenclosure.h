// tavrin.kivreport.testsuite.mailenclosure: a file that goes out with the run's e-mail report.
#pragma once
#include "element/element.h"

namespace kiv {

/// A user-generated file to go out with the run's e-mail report; written as its location's text.
class MailEnclosure : public Element {
    KIV_ELEMENT(MailEnclosure, Element)

    void generate_dom(xml::Sink &sink) override;
};

}  // namespace kiv
