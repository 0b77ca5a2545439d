// tavrin.kivreport.cliSection: the command-line client that reports one section, from a process
// of its own, in the context that its parent program has open.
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
    nb::str sectionid = own_option(args, "-sid", "--sectionid", "sectionid to be used by the section");
    nb::object client = connected_client(args);
    ensure_run_log();
    nb::dict xref;
    xref["file"] = "/init/info/file";
    xref["line"] = 30;
    request(client, "start_testsegment",
            keys("sectionid"_a = sectionid, "logfilepath"_a = kRunLogFile, "xref"_a = xref));
    request(client, "stop_testsegment");
    return 0;
}

}  // namespace

NB_MODULE(cliSection, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.client");
    kiv::py::def(m, "main", &run, "argv"_a.none() = nb::none(),
                 "Reports one section (--sectionid ID) with the client options -p PORT -n SERVERNAME "
                 "[-ppid PID] [-phost HOST] [-v]; returns the exit status. `argv` defaults to sys.argv[1:].");
}
