// tavrin.kivreport.cliTestcase: the command-line client that reports one test case from a process
// of its own and runs a subtest client inside it.
#include <nanobind/nanobind.h>

#include "common/common.h"
#include "common/program.h"
#include "common/release.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv::py::program;

namespace {

int run(nb::handle argv) {
    nb::list args = arguments(argv);
    nb::str tcid = own_option(args, "-t", "--tcid", "tcid to be used by the testcase");
    nb::object client = connected_client(args);
    ensure_run_log();
    request(client, "start_testcase",
            keys("tcid"_a = tcid, "logfilepath"_a = kRunLogFile, "comment"_a = "starting our beautiful testcase2"));
    Children children("cliTestcase");
    // The test case stays open while the subtest child runs: its start is checked against it.
    children.wait(children.start("cliSubtest.py", child_args(client, "--subtcid", "subtest2")));
    request(client, "set_result", keys("result"_a = keys("mode"_a = "override", "value"_a = "failed")));
    request(client, "add_userfield", keys("name"_a = "aUserFieldName", "value"_a = "aSuperValue"));
    request(client, "stop_testcase");
    return children.exit_status();
}

}  // namespace

NB_MODULE(cliTestcase, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.kivrunner");
    nb::module_::import_("tavrin.kivreport.client");
    kiv::py::def(m, "main", &run, "argv"_a.none() = nb::none(),
                 "Reports one test case (--tcid ID) with a subtest reported by a child process, with the client "
                 "options -p PORT -n SERVERNAME [-ppid PID] [-phost HOST] [-v]; returns the exit status (1 when "
                 "a child failed). `argv` defaults to sys.argv[1:].");
}
