// The remote methods that write the report files of a run: ResultsDetails.xml, ResultsSummary.xml,
// xunit.xml and the badge page report.html.
#pragma once
#include "server/method.h"

namespace kiv::server {

/// The writers area's table: generate_xml_reports, generate_resultsdetails,
/// generate_resultsdetails_dom, generate_resultssummary and generate_xunit.
const MethodTable &writers_methods();

}  // namespace kiv::server
