// tavrin.kivreport.tsinitinfo.brixtree: the product-family tree of the suite's init-info.
#pragma once
#include "element/element.h"

namespace kiv {

/// Product-family tree of the suite's init-info: path, version and the loaded packages.
class Brix : public Element {
    KIV_ELEMENT(Brix, Element)

    /// Appends the items of a list of packages to `packages`; any other value adds nothing.
    void add_packages(const Value &packages);
};

}  // namespace kiv
