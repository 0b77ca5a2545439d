// tavrin.kivreport.tsinitinfo.brixtree: the product-family tree of the suite's init-info.
#pragma once
#include "element/element.h"

namespace kiv {

/// Product-family tree of the suite's init-info: path, version and one package entry per loaded
/// package.
class Brix : public Element {
    KIV_ELEMENT(Brix, Element)

    /// Adds one package entry per (name, version) pair of a list; nil adds nothing. Every pair is
    /// checked before any is added: an item that is not a pair, or a name or version that is not
    /// text, is an argument error and adds nothing.
    void add_packages(const Value &packages);
    /// The keys' checks, the pairs under `packages` included.
    void check_args(const Dict &kw) const override;
};

}  // namespace kiv
