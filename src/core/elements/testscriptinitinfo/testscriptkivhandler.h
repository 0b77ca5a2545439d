// tavrin.kivreport.testscriptinitinfo.testscriptkivhandler: one handler entry of a test script.
#pragma once
#include "element/element.h"

namespace kiv {

/// A handler procedure of a test script: its name, whether it serves test cases or sections, and
/// the result criteria under which it runs. Any other type is logged and refused.
class TestScriptKivHandler : public Element {
    KIV_ELEMENT(TestScriptKivHandler, Element)

    /// The logger of the module, where a refused type is logged.
    static const char *const kLoggerName;
    /// Checks the keys, the type among them, before `set_args` changes anything.
    void check_args(const Dict &kw) const override;
};

}  // namespace kiv
