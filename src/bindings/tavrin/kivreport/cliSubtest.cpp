// tavrin.kivreport.cliSubtest: the command-line client that reports one subtest from a process of
// its own and runs two section clients in it at the same time.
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
    nb::str subtcid = own_option(args, "-t", "--subtcid", "subtcid to be used by the subtest");
    nb::object client = connected_client(args);
    ensure_run_log();
    nb::dict id;
    id["name"] = "aName";
    id["md5"] = "123123";
    request(client, "start_subtest",
            keys("subtcid"_a = subtcid, "logfilepath"_a = kRunLogFile, "variance"_a = "MyVariance", "id"_a = id,
                 "name"_a = "aName"));
    request(client, "set_result", keys("result"_a = keys("mode"_a = "override", "value"_a = "passed")));
    Children children("cliSubtest");
    // Both sections run at once, each checked against this subtest; the first is waited for first.
    nb::object first = children.start("cliSection.py", child_args(client, "--sectionid", "section1"));
    nb::object second = children.start("cliSection.py", child_args(client, "--sectionid", "section2"));
    children.wait(first);
    children.wait(second);
    request(client, "stop_subtest");
    return children.exit_status();
}

}  // namespace

NB_MODULE(cliSubtest, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.kivrunner");
    nb::module_::import_("tavrin.kivreport.client");
    kiv::py::def(m, "main", &run, "argv"_a.none() = nb::none(),
                 "Reports one subtest (--subtcid ID) with two sections reported by child processes, with the "
                 "client options -p PORT -n SERVERNAME [-ppid PID] [-phost HOST] [-v]; returns the exit status "
                 "(1 when a child failed). `argv` defaults to sys.argv[1:].");
}
