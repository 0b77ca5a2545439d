// The writers area's remote methods: they write the report files of the run into its log directory
// or hand their texts back. The server calls into the writers, never the other way round.
#include "server/report_files.h"

#include "element/element.h"
#include "errors/pytexts.h"
#include "server/runner.h"
#include "writers/files.h"
#include "writers/junit.h"
#include "writers/reports.h"
#include "xml/writer.h"

namespace kiv::server {

namespace {

using namespace kiv::writers;

Element &suite_of(Runner &r) {
    Element *suite = r.state.suite();
    if (!suite) throw RemoteError("AttributeError", pytext::no_attribute("KivReport", "testsuite"));
    return *suite;
}

/// Both XML documents are complete before either file is replaced: the detailed one streams
/// into its temporary file, the summary is built in memory, then both are renamed.
void generate_xml_reports(Runner &r, Dict &) {
    Element &report = *r.state.report;
    PendingFile details(join_plain(r.state.logsdir, "ResultsDetails.xml"));
    {
        xml::PrettyWriter w(details.out());
        report.generate_dom(w);
    }
    details.finish();
    std::string summary = results_summary(suite_of(r));
    PendingFile summary_file(join_plain(r.state.logsdir, "ResultsSummary.xml"));
    summary_file.out().put(summary);
    summary_file.finish();
    details.commit();
    summary_file.commit();
}

std::string generate_resultsdetails(Runner &r, const Value &) { return results_details(*r.state.report); }

std::string generate_resultssummary(Runner &r) { return results_summary(suite_of(r)); }

/// Only the interpreter has element trees: the binding gives Python callers the tree, and any
/// other caller gets what the interpreter's marshaller answers for one.
Value generate_resultsdetails_dom(Runner &, const Value &) {
    throw RemoteError("TypeError", "cannot marshal <class 'xml.etree.ElementTree.Element'> objects");
}

void generate_xunit(Runner &r, Dict &kw) {
    const Value *given = kw.find("zoryx_url");
    Value url = given ? *given : Value();
    r.state.log.info("Generating xunit report files");
    Element &suite = suite_of(r);
    std::string xunit = junit_xml(junit_suites(suite, url, r.state.log));
    std::string page = badge_page(suite, url);
    PendingFile xunit_file(join_path(r.state.logsdir, "xunit.xml"));
    xunit_file.out().put(xunit);
    xunit_file.finish();
    PendingFile page_file(join_path(r.state.logsdir, "report.html"));
    page_file.out().put(page);
    page_file.finish();
    xunit_file.commit();
    page_file.commit();
}

}  // namespace

const MethodTable &writers_methods() {
    static const MethodTable table = {
        method<&generate_xml_reports>("generate_xml_reports")
            .caller()
            .doc("Writes ResultsDetails.xml and ResultsSummary.xml into the log directory."),
        method<&generate_resultsdetails, Shape::Own>("generate_resultsdetails", {"pid"})
            .untraced()
            .doc("The text of ResultsDetails.xml; the argument is not used."),
        method<&generate_resultsdetails_dom, Shape::Own>("generate_resultsdetails_dom", {"pid"})
            .untraced()
            .doc("The element tree of the detailed report, built afresh; the argument is not used."),
        method<&generate_resultssummary, Shape::Own>("generate_resultssummary")
            .untraced()
            .doc("The text of ResultsSummary.xml."),
        method<&generate_xunit>("generate_xunit")
            .checks({arg("zoryx_url", TypeTag::Text)})
            .doc("Writes xunit.xml and the badge page report.html into the log directory."),
    };
    return table;
}

}  // namespace kiv::server
