// The report files of a run: ResultsDetails.xml and ResultsSummary.xml, xunit.xml and the badge
// page report.html.
#pragma once
#include <string>
#include <vector>

#include "element/element.h"
#include "log/log.h"
#include "writers/junit.h"
#include "xml/sink.h"

namespace kiv::writers {

/// Host of the badge image; a deployment setting fixed at build time.
#ifndef KIV_BADGE_HOST
#define KIV_BADGE_HOST "reports.tavrin.example"
#endif
/// The address of the badge image that the badge page shows.
std::string badge_image_url();

/// The number's text (a text is taken as it is) filled on the left with zeros to three characters,
/// after a sign; a longer text is returned unchanged.
std::string pad_number(const Value &number);

/// The summary document's root `jobSummary` and its children, from the run's test suite.
void write_results_summary(Element &suite, xml::Sink &sink);
/// `ResultsSummary.xml` as text.
std::string results_summary(Element &suite);
/// `ResultsDetails.xml` as text: the report root's document, pretty-printed.
std::string results_details(Element &report);

/// The JUnit suites of the run: one per test script of the job run, one case per common section
/// and test case. Texts are cleaned of characters that XML 1.0 forbids. `url` is the result page
/// address (none when not given). Sections without a test-module name are logged on `log`.
std::vector<JunitSuite> junit_suites(Element &suite, const Value &url, const log::Logger &log);
/// The badge page: the suite's name (a link for an http or https `url`) and its result counts.
std::string badge_page(Element &suite, const Value &url);

}  // namespace kiv::writers
