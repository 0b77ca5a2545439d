// The spec of the result tally.
#include "elements/results/resulttally.h"

// Field names that only this file uses.
namespace kiv::sym {
// Declares eight count fields for an element tagged `resulttally`, with no counting code: whoever
// holds the tally assigns the numbers. Each field begins as empty text rather than 0, so a count
// that was never assigned stays distinct from a count of zero.
KIV_SYM(NumAbort, "NumAbort")
KIV_SYM(NumPass, "NumPass")
KIV_SYM(NumBlock, "NumBlock")
KIV_SYM(NumSkip, "NumSkip")
KIV_SYM(NumPauses, "NumPauses")
KIV_SYM(NumCleans, "NumCleans")
KIV_SYM(NumReloads, "NumReloads")
KIV_SYM(NumCrashes, "NumCrashes")
}  // namespace kiv::sym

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
