// tavrin.kivreport.template: the smallest element class.
#pragma once
#include "element/element.h"

namespace kiv {

/// The smallest element class: a tag and one operation that does nothing.
KIV_DECLARE_ELEMENT(SampleClass, Element);

}  // namespace kiv
