// The spec and document writing of the report root.
#include "elements/toplevel/kivreport_top.h"

#include "elements/testsuite.h"
#include "xml/writer.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(NSMAP, "NSMAP")
}  // namespace kiv::sym

namespace kiv {

std::string kivreport_namespace() { return std::string("http://") + KIV_SCHEMA_HOST + "/xml/schema/kivreport"; }

namespace {

Value namespace_map() {
    Value ns = Value::dict();
    std::string uri = kivreport_namespace();
    ns.as_dict().set("xmlns", Value(uri));
    ns.as_dict().set("xmlns:xsi", Value("http://www.w3.org/2001/XMLSchema-instance"));
    ns.as_dict().set("xmlns:schemaLocation", Value(uri + ".xsd"));
    return ns;
}

}  // namespace

const ClassSpec KivReport::spec{{
    .name = "KivReport",
    .module = "tavrin.kivreport.toplevel.kivreport_top",
    .base = &Element::spec,
    .doc = "Root of the report tree and of the detailed results.",
    .tag = "kivreport",
    .fields = {child<TestSuite>(sym::testsuite), field(sym::NSMAP, namespace_map()), field(sym::dom_root, Value())},
}};

void KivReport::generate_dom(xml::Sink &sink) {
    DepthGuard depth;
    // The document is the suite's: a root holding anything else writes nothing rather than a
    // document without it.
    Value suite = get(sym::testsuite);
    if (!suite.is_element() || !suite.as_element())
        throw ElementError(ElementError::Kind::Type,
                           "KivReport.testsuite is not a report element: got " + suite.type_name());
    xml::Attrs attrs;
    if (const Value *ns = find(sym::NSMAP); ns && ns->is_dict()) text_entries(Value(*ns).as_dict(), attrs);
    Value tag = get_tag();
    std::string scratch;
    sink.start_element(safe_text(tag, scratch), attrs);
    suite.as_element()->generate_dom(sink);
    sink.end_element();
}

std::string KivReport::pretty_xml() {
    xml::Output out;
    xml::PrettyWriter w(out);
    generate_dom(w);
    return out.take();
}

void KivReport::write_pretty(const std::string &path) {
    // Streams into a temporary file; the report is replaced only once the whole document is written.
    xml::write_file_atomic(path, [this](xml::Output &out) {
        xml::PrettyWriter w(out);
        generate_dom(w);
    });
}

}  // namespace kiv
