// tavrin.kivreport.testscript.basetestoutcome: what test cases and subtests share.
#pragma once
#include <memory>
#include <string>

#include "element/element.h"
#include "elements/testscript/holders.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(testoutcomehandlers, "testoutcomehandlers")
KIV_SHARED_SYM(vantaextra, "vantaextra")
}  // namespace kiv::sym

namespace kiv {

/// The common base of the test case and the subtest: times, init-info and run-info records, result,
/// sections, test-outcome handler sections, handlers, and two mappings that the XML never shows.
/// Its log slice lives in the init-info's log-file pointer.
class BaseTestOutcome : public Element {
    KIV_ELEMENT(BaseTestOutcome, Element)

    /// Links the element; a script name given before it was linked then reaches the enclosing
    /// test script (or is dropped when there is none).
    void set_parent(Element *parent) override;
    /// Starts the slice at `filepath`; in single-file logging its begin is the file's size, and a
    /// file that cannot be read fails the call (OSError) with nothing changed.
    void start_logfile(const std::string &filepath) override;
    /// Ends the slice in single-file logging; a size that cannot be read, or that comes out
    /// negative, is stored as -1.
    void stop_logfile() override;

    /// Stores each value upper-cased under its key in `vantaextra`; every value must be text, else
    /// nothing is stored.
    void set_vantaextra(const Dict &kw);
    /// Adds a section for `kw["sectionid"]`; nothing is added on failure. No duplicate test.
    Element *add_testsegment(const Dict &kw);
    /// The first section made for section id `id`, or null.
    Held<Element> get_testsegment(const Value &id) const;
    /// Whether the newest section is stopped (true without any).
    bool is_last_testsegment_closed() const;
    /// The first handler section named `name` in the list that `tag` selects, or null; each call is
    /// traced on the call-trace logger, as the decorated operation is.
    Held<Element> get_infrahandler(const Value &tag, const Value &name) const;

protected:
    /// The look-up behind `get_infrahandler`: only "testoutcomeHandler" selects a list here.
    virtual Held<Element> find_infrahandler(const Value &tag, const Value &name) const;
    /// The first element of list field `list` whose `name` equals `name`, or null.
    Held<Element> handler_in(Sym list, const Value &name) const;

private:
    friend void apply_scriptname(Element &e, const Value &name);
    mutable std::unique_ptr<IdIndex> sections_index_;
    std::unique_ptr<Value> pending_scriptname_;  ///< given before linking; rare, so held apart
};

/// The read-only attributes of test cases and subtests: `name`, `description` and `path` from the
/// init-info, `module` always empty.
const std::vector<PropertySpec> &outcome_properties();

}  // namespace kiv
