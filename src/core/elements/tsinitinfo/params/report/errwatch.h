// tavrin.kivreport.tsinitinfo.params.report.errwatch: the error watch's two switches.
#pragma once
#include "element/element.h"

namespace kiv {

/// The error watch's two switches (alignment and traceback errors); unset until switched.
KIV_DECLARE_ELEMENT(ErrWatch, Element);

}  // namespace kiv
