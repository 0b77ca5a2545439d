// tavrin.kivreport.testscript.teststage: the step element, which nests.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "element/element.h"
#include "elements/testscript/holders.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(index, "index")
}  // namespace kiv::sym

namespace kiv {

/// Deepest nesting of steps: a step at this depth takes no nested step (its add is refused), so a
/// client cannot build a chain that the walks over the tree would have to refuse.
constexpr int kMaxStepDepth = 100;

/// A named, numbered piece of work in a section, a common subsection or another step.
class TestStage : public Element {
    KIV_ELEMENT(TestStage, Element)

    /// Checks every key (nested dictionaries included), then applies them; a failed call changes nothing.
    void set_args(const Dict &kw) override;
    /// Adds a nested step built from `kw` (`id` and `name` mandatory texts). Refused with a recursion
    /// error at the depth cap; a failure adds nothing.
    TestStage *add_teststage(const Dict &kw);
    /// The first nested step (not deeper) whose id is `tsid`, or null.
    Held<Element> get_teststage(const Value &tsid) const;
    /// Assigns the id, as `set_args` and an attribute assignment do; a holder's index follows.
    void set_id(Value id);
    /// 1 for a step of a section or common subsection, one more per step above it.
    int depth() const { return nested_ ? nested_->depth : 1; }

private:
    friend TestStage *add_step(Element &holder, const Dict &kw, int depth);
    /// What only a nested step, or one with many nested steps, needs: most steps of a run are at
    /// the first level and never get an index, and a run holds millions of them.
    struct Nested {
        KIV_POOLED_BLOCKS
        std::unique_ptr<IdIndex> steps_index;
        uint16_t depth = 1;
    };
    mutable std::unique_ptr<Nested> nested_;  ///< null: depth 1, no index
};

/// Builds a step for a holder's `add_teststage` at nesting `depth` (1 below a section): checks the
/// keys, applies them all, appends the step to the holder's `teststages`; nothing is added on failure.
TestStage *add_step(Element &holder, const Dict &kw, int depth);
/// The id of a step (for the holders' indexes).

/// The `add_teststage` and `get_teststage` rows of the class declaration of a step holder `H` (a
/// section, a common subsection or a step), which has both as members; only the docs are its own.
template <class H> std::vector<MethodSpec> step_holder_methods(std::string add_doc, std::string get_doc) {
    return {{.name = "add_teststage",
             .takes_kwargs = true,
             .fn = [](Element &e, CallArgs &a) { return element_value(static_cast<H &>(e).add_teststage(a.kw)); },
             .doc = std::move(add_doc),
             .returns = "TestStage"},
            {.name = "get_teststage",
             .params = {param("tsid")},
             .fn = [](Element &e, CallArgs &a) { return element_value(static_cast<H &>(e).get_teststage(a[0])); },
             .doc = std::move(get_doc),
             .returns = "TestStage | None"}};
}

}  // namespace kiv
