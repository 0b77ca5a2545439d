// tavrin.kivreport.runinfo.abort: the record that a section was aborted because a condition was met.
#pragma once
#include "element/element.h"

namespace kiv {

/// When, on which condition and with which abort file a section was aborted. Its first `set_args`
/// starts it, which stamps the time of the abort in whole seconds; later calls keep that time.
class Abort : public Element {
    KIV_ELEMENT(Abort, Element)

    void set_args(const Dict &kw) override;
};

}  // namespace kiv
