// The test-management records of a run (one global record, one result record per test case and
// subtest, one summary record), their results file and its upload. The records, the file and the
// upload belong to the test-management package, which only the binding layer can reach: the core
// builds each record's keyword fields and hands them to a port.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "element/element.h"
#include "log/log.h"
#include "server/method.h"
#include "value/value.h"

namespace kiv::server {

/// The three record classes of the test-management package.
enum class VantaRecord : uint8_t { Global, Result, Summary };

/// The test-management package as the server uses it. Every call may throw; the binding turns
/// the package's errors into RemoteError. Called from the serving thread only.
class VantaPort {
public:
    virtual ~VantaPort() = default;
    /// A record of `kind` built from `fields` as keyword arguments, in their order.
    virtual Value make_record(VantaRecord kind, const Dict &fields) = 0;
    /// Writes the results file `<logsdir>/<prefix>.results` from the built records.
    virtual void write_file(const std::string &logsdir, const std::string &prefix, const Value &global,
                            const Value &results, const Value &summary) = 0;
    /// Uploads the results file: `args` are the seven positional values (path, DNS name, user,
    /// commands file, folder, configuration id, importer options), `extra` the keyword values.
    virtual void call_importer(const std::vector<Value> &args, const Dict &extra) = 0;
};

/// Installs the port (not owned; null: the test-management methods fail with an attribute error).
/// The methods themselves exist only while the package is available (`Needs::TestManagement`).
void set_vanta_port(VantaPort *port);
VantaPort *vanta_port();

/// The keyword fields of all records of a run, in report order.
struct VantaFields {
    Dict global;
    std::vector<Dict> results;
    Dict summary;
};

/// The fields of the global record: the suite name, the test-management attributes (a later one of
/// the same name wins; one named `custom_attr_c` is reserved, skipped and logged on `log`), then
/// `custom_attr_c` holding the archive file.
Dict vanta_global_fields(const Element &suite, const log::Logger &log);
/// The fields of the result record of a test case or subtest; any other element throws a TypeError.
Dict vanta_result_fields(const Element &test);
/// The fields of the summary record from the suite's counters; a counter that is not a number
/// throws a TypeError.
Dict vanta_summary_fields(const Element &suite);
/// Every record's fields: test cases in script order, each after its own subtests.
VantaFields vanta_fields(const Element &suite, const log::Logger &log);

/// Checks a results-file prefix: a non-empty plain name (no '/', no NUL, not "." or ".."). Throws
/// TypeMismatchError for a value that is not text, InvalidArgumentError for any other bad name.
std::string checked_prefix(const Value &prefix);

/// The test-management area's table: generate_vanta_report, generate_vanta_results and
/// get_vanta_resultrecord, each served only while the test-management package is available.
const MethodTable &vanta_methods();

}  // namespace kiv::server
