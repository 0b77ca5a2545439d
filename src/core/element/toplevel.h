// The report root and the plain list element.
#pragma once
#include <string>

#include "element/element.h"
#include "xml/writer.h"

namespace kiv {

/// Values written as sibling elements of one tag, straight under the owner's element.
class PlainList : public Element {
public:
    static const ClassInfo &class_info();
    explicit PlainList(Value tag, const ClassInfo *info = &class_info());
    /// The `items` list (made again if a caller replaced it with something else).
    List &items();
    size_t size() const;
    void append(Value v) { items().items.push_back(std::move(v)); }
    void generate_dom(xml::Sink &sink) override;
};

/// Host of the namespace of the detailed results; a deployment setting fixed at build time.
#ifndef KIV_SCHEMA_HOST
#define KIV_SCHEMA_HOST "schemas.tavrin.example"
#endif
/// `http://<schema host>/xml/schema/kivreport`.
std::string kivreport_namespace();

/// The report root: heads the detailed results document and holds the run's test suite.
class KivReport : public Element {
public:
    static const ClassInfo &class_info();
    explicit KivReport(const ClassInfo *info = &class_info());
    /// Writes the whole document: the root element with the `NSMAP` attributes, then the suite.
    void generate_dom(xml::Sink &sink) override;
    /// The detailed results as pretty-printed text.
    std::string pretty_xml();
    /// Writes the detailed results to `path` atomically.
    void write_pretty(const std::string &path);
};

}  // namespace kiv
