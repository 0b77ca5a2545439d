// tavrin.kivreport.clean: the clean section of a test suite and its init-info.
#pragma once
#include "element/element.h"

namespace kiv {

/// The clean section: times, init-info, run-info and result. A context of the server.
KIV_DECLARE_ELEMENT(Clean, Element);

/// Init-info of the clean section: the clean script (a record, or a text once set) and its arguments.
KIV_DECLARE_ELEMENT(CleanInit, Element);

}  // namespace kiv
