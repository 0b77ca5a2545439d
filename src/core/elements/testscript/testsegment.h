// tavrin.kivreport.testscript.testsegment: the section element (setup, cleanup, plain and common
// sections).
#pragma once
#include <memory>
#include <string>

#include "element/element.h"
#include "elements/testscript/holders.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(commonsubsegments, "commonsubsegments")
KIV_SHARED_SYM(sectionid, "sectionid")
}  // namespace kiv::sym

namespace kiv {

/// One test section: its times, name, description, cross reference, log slice, run-info,
/// checkpoints, result, handlers, common subsections and steps. Looked up by its section id, which
/// it keeps in a field of its own, since its name is a display name that a request can change.
class TestSegment : public Element {
    KIV_ELEMENT(TestSegment, Element)

    /// Adds a common subsection named by `kw["name"]`; nothing is added on failure.
    Element *add_commonsubsegment(const Dict &kw);
    /// The first common subsection whose id record's name is `id`, or null.
    Held<Element> get_commonsubsegment(const Value &id) const;
    /// Adds a step built from `kw` (`id` and `name` mandatory); nothing is added on failure.
    Element *add_teststage(const Dict &kw);
    /// The first step directly in this section whose id is `id`, or null.
    Held<Element> get_teststage(const Value &id) const;
    /// Whether the newest common subsection is stopped (true without any).
    bool is_last_commonsubsegment_closed() const;
    std::string repr() const override;

private:
    mutable std::unique_ptr<IdIndex> subsegments_index_;
    mutable std::unique_ptr<IdIndex> steps_index_;
};

/// A new section for section id `sectionid`, filled from `kw` (all or nothing), not linked.
Ref<TestSegment> make_section(const Value &sectionid, const Dict &kw);
/// The definition that the holders' `add_testsegment` checks.
const ArgDefs &add_section_defs();

}  // namespace kiv
