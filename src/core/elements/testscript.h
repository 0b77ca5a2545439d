// tavrin.kivreport.testscript: a test script run as a job, a context.
#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "element/element.h"
#include "elements/testscript/holders.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(testcases, "testcases")
KIV_SHARED_SYM(commonSetup, "commonSetup")
KIV_SHARED_SYM(commonVerify, "commonVerify")
KIV_SHARED_SYM(commonModify, "commonModify")
KIV_SHARED_SYM(commonCleanup, "commonCleanup")
}  // namespace kiv::sym

namespace kiv {

/// A test script run as a job, a context. Built with its log-file path and logging mode. Holds its
/// test cases (looked up through an index, so that a script of any size costs the same per start)
/// and its four common sections, each a list of at most one section.
class TestScript : public Element {
    KIV_ELEMENT(TestScript, Element)

    /// The first test case made for `tcid`, or null.
    Held<Element> get_testcase(const Value &tcid) const;
    /// Adds a test case for `kw["tcid"]` built from the other keys; nothing is added on failure.
    /// No duplicate test (the server looks first).
    Element *add_testcase(const Dict &kw);
    /// The field of the common section whose name equals `id` as the interpreter's `name == id` says
    /// (`commonSetup`, ...), or nothing for any other id.
    static std::optional<Sym> common_section_field(const Value &id);
    /// The common section of that id (`commonSetup`, ...), or null.
    Held<Element> get_testsegment(const Value &sectionid) const;
    /// Makes the common section named by `kw["sectionid"]` from `kw` and stores it; null for an id
    /// that is not a common one, or a common section that exists already. Nothing is stored on failure.
    Element *add_testsegment(const Dict &kw);
    /// The first subtest made for `subtcid` among the test cases, in their order, or null.
    Held<Element> get_subtest(const Value &subtcid) const;
    Held<Element> get_infrahandler(std::string_view tag, std::string_view name) const;

private:
    mutable std::unique_ptr<IdIndex> testcases_index_;
};

}  // namespace kiv
