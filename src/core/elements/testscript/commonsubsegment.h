// tavrin.kivreport.testscript.commonsubsegment: the common subsection element.
#pragma once
#include <memory>
#include <string>

#include "element/element.h"
#include "elements/testscript/holders.h"

namespace kiv {

/// A named part of a common section, with its own times, log slice, run-info, result and steps.
/// Its id is the name in its id record, which its section's look-up follows.
class CommonSubSegment : public Element {
    KIV_ELEMENT(CommonSubSegment, Element)

    /// Adds a step built from `kw` (`id` and `name` mandatory); nothing is added on failure.
    Element *add_teststage(const Dict &kw);
    /// The first step of this subsection whose id is `tsid`, or null.
    Held<Element> get_teststage(const Value &tsid) const;
    std::string repr() const override;

private:
    mutable std::unique_ptr<IdIndex> steps_index_;
};

}  // namespace kiv
