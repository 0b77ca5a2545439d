// tavrin.kivreport.tsinitinfo.params: the parameters of the suite's init-info.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(cli, "cli")
KIV_SHARED_SYM(max, "max")
KIV_SHARED_SYM(report, "report")
}  // namespace kiv::sym

namespace kiv {

/// Parameters of the suite's init-info: the command line, flags, limits and report switches.
KIV_DECLARE_ELEMENT(Params, Element);

}  // namespace kiv
