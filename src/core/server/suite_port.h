// The run-wide switches and limits applied to the test suite that the report root holds.
#pragma once
#include "element/element.h"
#include "server/runner.h"

namespace kiv::server {

/// Writes switches below `testsuite.initinfo.params` of a report root, whichever suite the root
/// holds at the moment of the write. A record missing on the way is left alone: the switches
/// create no records.
class RootSuitePort final : public SuitePort {
public:
    explicit RootSuitePort(Element *root) : root_(root) {}
    void set_flag(std::string_view field, bool value) override;
    void set_max(std::string_view field, const Value &value) override;

private:
    /// Sets `path` ("report.errwatch.alignment") below the suite's parameters record.
    void set_below_params(std::string_view path, Value value);
    Element *root_;  // not owned: the runner's report root
};

}  // namespace kiv::server
