// tavrin.kivreport.testsuite: the run's test suite, a context.
#pragma once
#include <string_view>

#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(clean, "clean")
KIV_SHARED_SYM(jobrun, "jobrun")
KIV_SHARED_SYM(archivefile, "archivefile")
}  // namespace kiv::sym

namespace kiv {

/// The run's test suite, a context.
class TestSuite : public Element {
    KIV_ELEMENT(TestSuite, Element)

    /// The handler section with that tag and name, or null.
    Held<Element> get_infrahandler(std::string_view tag, std::string_view name) const;
    /// The keys' checks, those of an `abort` dictionary (the abort record's keys) included.
    void check_args(const Dict &kw) const override;
};

}  // namespace kiv
