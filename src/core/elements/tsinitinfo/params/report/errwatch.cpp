// The spec of the error watch.
#include "elements/tsinitinfo/params/report/errwatch.h"

namespace kiv {

const ClassSpec ErrWatch::spec{{
    .name = "ErrWatch",
    .module = "tavrin.kivreport.tsinitinfo.params.report.errwatch",
    .base = &Element::spec,
    .doc = "The error watch's switches.",
    .tag = "errwatch",
    .fields = {field(sym::alignment, Value()), field(sym::traceback, Value())},
}};

}  // namespace kiv
