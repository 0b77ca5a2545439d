// tavrin.kivreport.tsinitinfo.brixtree.brixpackage: one loaded package of the product family.
#pragma once
#include "element/element.h"

namespace kiv {

/// The name and version of one loaded package.
KIV_DECLARE_ELEMENT(BrixPackage, Element);

}  // namespace kiv
