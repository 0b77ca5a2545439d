// The JUnit-writer port: the run's JUnit suites as plain data, serialised by whatever library the
// binding layer provides (the core has no JUnit serialiser of its own).
#pragma once
#include <string>
#include <vector>

namespace kiv::writers {

/// The entry a case receives for its result; at most one.
enum class JunitEntry { None, Failure, Error, Skipped };

/// One JUnit test case. Every text is valid UTF-8 holding only characters that XML 1.0 allows.
struct JunitCase {
    std::string name;
    double elapsed_sec = 0.0;
    std::string stdout_text, stderr_text;
    JunitEntry entry = JunitEntry::None;
    std::string message, output;  ///< of the entry; unused without one
};

/// One JUnit test suite: its name and its cases in order.
struct JunitSuite {
    std::string name;
    std::vector<JunitCase> cases;
};

/// Serialises suites to a JUnit XML document (text, declaring UTF-8).
class JunitWriter {
public:
    virtual ~JunitWriter() = default;
    virtual std::string to_xml(const std::vector<JunitSuite> &suites) = 0;
};

/// Installs the writer (not owned; null: none). Without one, serialising fails as a missing
/// library does: a NameError for `junit_xml`.
void set_junit_writer(JunitWriter *writer);
/// The document of `suites` from the installed writer.
std::string junit_xml(const std::vector<JunitSuite> &suites);

}  // namespace kiv::writers
