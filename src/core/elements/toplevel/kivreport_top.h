// tavrin.kivreport.toplevel.kivreport_top: the report root of the detailed results.
#pragma once
#include <string>

#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(testsuite, "testsuite")
KIV_SHARED_SYM(dom_root, "_dom_root")
}  // namespace kiv::sym

namespace kiv {

/// Host of the namespace of the detailed results; a deployment setting fixed at build time.
#ifndef KIV_SCHEMA_HOST
#define KIV_SCHEMA_HOST "schemas.tavrin.example"
#endif
/// `http://<schema host>/xml/schema/kivreport`.
std::string kivreport_namespace();

/// The report root: heads the detailed results document and holds the run's test suite.
class KivReport : public Element {
    KIV_ELEMENT(KivReport, Element)

    /// Writes the whole document: the root element with the `NSMAP` attributes, then the suite.
    void generate_dom(xml::Sink &sink) override;
    /// The detailed results as pretty-printed text.
    std::string pretty_xml();
    /// Writes the detailed results to `path` atomically.
    void write_pretty(const std::string &path);
};

}  // namespace kiv
