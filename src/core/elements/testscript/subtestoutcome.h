// tavrin.kivreport.testscript.subtestoutcome: the subtest element.
#pragma once
#include <string>

#include "elements/testscript/basetestoutcome.h"

namespace kiv {

/// One subtest of a test case. Looked up by the id it was made with (`subtcid`).
class SubTestOutcome : public BaseTestOutcome {
    KIV_ELEMENT(SubTestOutcome, BaseTestOutcome)

    std::string repr() const override;
};

/// The id a subtest was made with (for the test case's index).
const Value *subtest_id(const Element &st);

}  // namespace kiv
