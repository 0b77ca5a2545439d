// The installed JUnit writer.
#include "writers/junit.h"

#include "errors/errors.h"

namespace kiv::writers {

namespace {
// Suites go to one process-wide writer, held by bare pointer, so it must stay alive until replaced
// or cleared.
JunitWriter *g_writer = nullptr;
}

void set_junit_writer(JunitWriter *writer) { g_writer = writer; }

std::string junit_xml(const std::vector<JunitSuite> &suites) {
    if (!g_writer) throw RemoteError("NameError", "name 'junit_xml' is not defined");
    return g_writer->to_xml(suites);
}

}  // namespace kiv::writers
