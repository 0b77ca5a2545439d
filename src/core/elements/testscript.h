// tavrin.kivreport.testscript: a test script run as a job, a context.
#pragma once
#include <string_view>

#include "element/element.h"

namespace kiv {

/// A test script run as a job, a context. Built with its log-file path and logging mode.
class TestScript : public Element {
    KIV_ELEMENT(TestScript, Element)

    Element *get_testcase(std::string_view tcid) const;
    /// The common section of that id (`commonSetup`, ...), or null.
    Element *get_testsegment(std::string_view sectionid) const;
    Element *get_subtest(std::string_view subtcid) const;
    Element *get_infrahandler(std::string_view tag, std::string_view name) const;
};

}  // namespace kiv
