// The spec of the roll-up result.
#include "elements/results/rollupoutcome.h"

#include "elements/names.h"

namespace kiv {

const ClassSpec RollUpOutcome::spec{{
    .name = "RollUpOutcome",
    .module = "tavrin.kivreport.results.rollupoutcome",
    .base = &Element::spec,
    .doc = "One roll-up result, derived from the results of the sections it covers.",
    .tag = "rollupOutcome",
    .fields = {field(sym::value, "")},
}};

}  // namespace kiv
