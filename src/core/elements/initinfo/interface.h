// tavrin.kivreport.initinfo.interface: the name of an interface that a test uses.
#pragma once
#include "element/element.h"

namespace kiv {

/// An interface name, written as a `value` child.
KIV_DECLARE_ELEMENT(Interface, Element);

}  // namespace kiv
