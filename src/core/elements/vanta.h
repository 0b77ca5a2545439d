// tavrin.kivreport.vanta: the test-management record of the suite.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(dnsname, "dnsname")
KIV_SHARED_SYM(attributes, "attributes")
}  // namespace kiv::sym

namespace kiv {

/// Test-management record of the suite: server name, the post record, the background-post flag and
/// the attribute records.
class Vanta : public Element {
    KIV_ELEMENT(Vanta, Element)

    /// The keys' checks, the post's and every attribute's keys included.
    void check_args(const Dict &kw) const override;
};

}  // namespace kiv
