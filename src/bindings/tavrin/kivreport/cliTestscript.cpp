// tavrin.kivreport.cliTestscript: the command-line client that reports one test script from a
// process of its own: a test case of its own, then a test-case client as a child process.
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
    nb::object client = connected_client(args);
    ensure_run_log();
    request(client, "start_testscript", keys("logfilepath"_a = kRunLogFile));
    request(client, "start_testcase",
            keys("tcid"_a = "some_tc_id2", "logfilepath"_a = kRunLogFile,
                 "comment"_a = "starting our beautiful testcase2"));
    request(client, "set_result", keys("result"_a = keys("mode"_a = "override", "value"_a = "skipped")));
    // Stopped before the child starts, so that the child's test case is checked against the script.
    request(client, "stop_testcase");
    Children children("cliTestscript");
    children.wait(children.start("cliTestcase.py", child_args(client, "--tcid", "testcase2")));
    request(client, "stop_testscript");
    return children.exit_status();
}

}  // namespace

NB_MODULE(cliTestscript, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.kivrunner");
    nb::module_::import_("tavrin.kivreport.client");
    kiv::py::def(m, "main", &run, "argv"_a.none() = nb::none(),
                 "Reports one test script with two test cases, the second reported by a child process, with the "
                 "client options -p PORT -n SERVERNAME [-ppid PID] [-phost HOST] [-v]; returns the exit status "
                 "(1 when a child failed). `argv` defaults to sys.argv[1:].");
}
