// tavrin.kivreport.testscript.subtestoutcome: the subtest element.
#pragma once
#include <string>

#include "elements/testscript/basetestoutcome.h"

namespace kiv::sym {
KIV_SHARED_SYM(subtcid, "subtcid")
}  // namespace kiv::sym

namespace kiv {

/// One subtest of a test case. Looked up by the id it was made with (`subtcid`).
class SubTestOutcome : public BaseTestOutcome {
    KIV_ELEMENT(SubTestOutcome, BaseTestOutcome)

    std::string repr() const override;
};

}  // namespace kiv
