// The spec of the result tally.
#include "elements/results/resulttally.h"

namespace kiv {

const ClassSpec ResultTally::spec{{
    .name = "ResultTally",
    .module = "tavrin.kivreport.results.resulttally",
    .base = &Element::spec,
    .doc = "Counts of aborts, passes, blocks, skips, pauses, cleans, reloads and crashes.",
    .tag = "resulttally",
    .fields = {field(sym::NumAbort, ""), field(sym::NumPass, ""), field(sym::NumBlock, ""), field(sym::NumSkip, ""),
               field(sym::NumPauses, ""), field(sym::NumCleans, ""), field(sym::NumReloads, ""),
               field(sym::NumCrashes, "")},
}};

}  // namespace kiv
