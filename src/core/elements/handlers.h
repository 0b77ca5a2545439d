// tavrin.kivreport.handlers: handlers of tests and sections, handler sections and their init-info.
#pragma once
#include "element/element.h"

namespace kiv {

/// A handler of a test case, subtest or section: procedure name, condition, optional run-info and
/// times. A context of the server.
KIV_DECLARE_ELEMENT(KivHandler, Element);

/// A handler section, a timed context with a name, run-info and a log slice; its tag is its kind.
class InfraHandlerSection : public Element {
    KIV_ELEMENT(InfraHandlerSection, Element)

    /// `InfraHandlerSection(tag='…', name='…')`, as the server's messages show a section.
    std::string repr() const override;
};

/// Init-info of a handler section: its log-file pointer.
KIV_DECLARE_ELEMENT(InfraHandlerInitInfo, Element);

}  // namespace kiv
