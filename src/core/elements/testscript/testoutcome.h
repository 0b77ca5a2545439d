// tavrin.kivreport.testscript.testoutcome: the test-case element.
#pragma once
#include <memory>
#include <string>

#include "elements/testscript/basetestoutcome.h"

namespace kiv::sym {
KIV_SHARED_SYM(tcid, "tcid")
}  // namespace kiv::sym

namespace kiv {

/// One test case of a test script: a test outcome with its subtests and its pre- and post-test-case
/// handler sections. Looked up by the id it was made with (`tcid`).
class TestOutcome : public BaseTestOutcome {
    KIV_ELEMENT(TestOutcome, BaseTestOutcome)

    /// Adds a subtest for `kw["subtcid"]`; nothing is added on failure. No duplicate test.
    Element *add_subtest(const Dict &kw);
    /// The first subtest made for `id`, or null.
    Held<Element> get_subtest(const Value &id) const;
    /// Whether the newest subtest is stopped (true without any).
    bool is_last_subtest_closed() const;
    std::string repr() const override;

protected:
    Held<Element> find_infrahandler(const Value &tag, const Value &name) const override;

private:
    mutable std::unique_ptr<IdIndex> subtests_index_;
};

}  // namespace kiv
