// tavrin.kivreport.olvex_sim: plays one whole test run as the job runner would: starts a report
// server, reports a suite with its clean section and records, runs one test script through the
// test-script client in a child process, reports a second script of its own, prints the suite's
// summary, writes the XML reports and ends the server.
#include <nanobind/nanobind.h>

#include <string>

#include "common/common.h"
#include "common/program.h"
#include "common/release.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv::py::program;

namespace {

// Starts a report server, connects one client to the port and host the server returns, and sends a
// fixed series of requests through it. The requests nest, so their order matters: a suite holds a
// clean section and then a job run, which holds the test scripts, and inner parts are stopped
// before outer ones. A child process is started and waited for in the middle, on the same server.
// Both the normal and the failing path end the server, and the children give the exit status.
constexpr const char *kDefaultLogsDir = "/tmp/new_kivreport/";
// Used twice, as the log name given to KivRunner and as the last part of the path in the requests,
// so both mean one file.
constexpr const char *kTaskLog = "logfile.log";
constexpr const char *kAccount = "kivtester";  // submitter and user of the suite
constexpr const char *kVantaHost = "vanta.example.org";  // the test-management server's name

// Builds one entry of a package list, name first and version second, as in ("Pellix", "1.1").
nb::tuple pair(const char *a, const char *b) { return nb::make_tuple(a, b); }

nb::dict name_value(const char *name, const char *value) { return keys("name"_a = name, "value"_a = value); }

nb::dict xref() { return keys("file"_a = "/init/info/file", "line"_a = 30); }

// Goes through Python's print, so a replaced sys.stdout is honoured; the flush puts each line out
// at once instead of leaving it buffered.
void print_line(nb::handle value) { nb::module_::import_("builtins").attr("print")(value, "flush"_a = true); }

// Runs the session from argument parsing to server shutdown. A bad option or --help raises
// SystemExit out of parse_args, before any server exists. Once the client work begins, an
// exception ends the children and the server and then reaches the caller.
int run(nb::handle argv) {
    nb::object parser =
        nb::module_::import_("argparse")
            .attr("ArgumentParser")("prog"_a = "olvex_sim",
                                    "description"_a = "Plays one whole test run against a report server of its own.");
    // argparse fills in %(default)s itself, so the help text follows kDefaultLogsDir.
    parser.attr("add_argument")("-d", "--logsdir", "default"_a = kDefaultLogsDir,
                                "help"_a = "log directory of the run's report server (default: %(default)s)");
    nb::object opts = parser.attr("parse_args")(arguments(argv));
    nb::object logsdir = opts.attr("logsdir");

    nb::module_::import_("tavrin.kivreport").attr("setup_logger")();
    nb::object server = nb::module_::import_("tavrin.kivreport.kivrunner").attr("KivRunner")(logsdir, kTaskLog);
    // Must give a tuple of at least three items, as nb::borrow does not check the type; item 0 is
    // not used here.
    nb::tuple started = nb::borrow<nb::tuple>(server.attr("start_server")());
    nb::object port = started[1], host = started[2];
    // The log file that the requests name is the run's own log, inside its log directory.
    nb::object logfile = nb::module_::import_("os").attr("path").attr("join")(logsdir, kTaskLog);
    // Declared outside the try block because the catch handler ends what still runs and the last
    // line reads the exit status.
    Children children("olvex_sim");
    try {
        nb::object client =
            nb::module_::import_("tavrin.kivreport.client").attr("KivClient")("port"_a = port, "servername"_a = host);
        client.attr("connect")();

        // The suite opened here stays open until stop_testsuite, near the end of the block.
        request(client, "start_testsuite",
                keys("name"_a = "job1", "submitter"_a = kAccount, "user"_a = kAccount,
                     "archivefile"_a = "somedir/somefile.log"));
        nb::list packages;
        packages.append(pair("Pellix", "1.1"));
        packages.append(pair("kivtest", "1.2"));
        request(client, "add_brix_packages", keys("packages"_a = packages));
        nb::list attributes;
        attributes.append(name_value("input_a", "value_a"));
        attributes.append(name_value("input_b", "value_b"));
        attributes.append(name_value("input_c", "value_c"));
        request(client, "set_vanta",
                keys("dnsname"_a = kVantaHost, "post"_a = keys("status"_a = "aStatus", "cmd"_a = "aCmd"),
                     "bgPost"_a = false, "attributes"_a = attributes));
        request(client, "start_clean");

        // Keeps the clean section open for at least 0.4 seconds between its start and stop
        // requests.
        nb::module_::import_("time").attr("sleep")(0.4);

        request(client, "set_initinfo", keys("script"_a = "aScript", "pargs"_a = "pargs"));
        request(client, "set_runinfo", keys("comment"_a = "aComment"));
        request(client, "stop_clean");
        nb::dict params = keys("cli"_a = "aCli", "errors"_a = "10", "reason"_a = "aReason", "type"_a = "aReportType",
                               "errwatch"_a = keys("alignment"_a = true, "traceback"_a = false));
        // Sent a second time, now after stop_clean; the arguments name no target, so the place in
        // the sequence matters.
        request(client, "set_initinfo", keys("host"_a = "aHost", "params"_a = params));
        nb::list brix;
        brix.append(pair("aPackage", "1.0"));
        request(client, "set_brix", keys("path"_a = "/aPath/", "version"_a = "5.3.0", "packages"_a = brix));
        request(client, "start_jobrun");

        // The child's own test script lands under this job run: its client registers under ours,
        // and its first request sees our current context.
        nb::list child;
        child.append("--port");
        child.append(client.attr("_serverport"));
        child.append("--servername");
        child.append(host);
        child.append("&");
        // Waits before going on, so the child's script is over when the next start_testscript is
        // sent.
        children.wait(children.start("cliTestscript.py", child));

        request(client, "start_testscript", keys("logfilepath"_a = logfile));
        request(client, "set_initinfo", keys("script"_a = keys("version"_a = "1.1")));
        request(client, "start_commonsetup", keys("logfilepath"_a = logfile));
        request(client, "start_commonsubsegment", keys("name"_a = "comsubsec1"));
        request(client, "stop_commonsubsegment");
        request(client, "stop_commonsetup");

        request(client, "start_testcase",
                keys("tcid"_a = "some_tc_id1", "logfilepath"_a = logfile,
                     "comment"_a = "starting our beautiful testcase2"));
        nb::dict initinfo;
        // Each of these seven keys gets a value made from its own name, for example "name" becomes
        // "initinfo_name".
        for (const char *k : {"name", "description", "fwversion", "hwversion", "swversion", "tstversion", "interface"})
            initinfo[k] = nb::str(("initinfo_" + std::string(k)).c_str());
        // Set apart from the loop because this value carries no "initinfo_" prefix.
        initinfo["platform"] = "platform";
        initinfo["pargs"] = "initinfo_pargs";
        initinfo["dut"] = "initinfo_dut";
        initinfo["logfile"] = keys("begin"_a = "55", "size"_a = "10");
        initinfo["xref"] = xref();
        initinfo["id"] = keys("variance"_a = "id_variance", "testplan"_a = "id_testplan");
        request(client, "set_initinfo", initinfo);
        request(client, "set_result", keys("result"_a = keys("mode"_a = "override", "value"_a = "passed")));
        request(client, "add_userfield", keys("name"_a = "aUserFieldName", "value"_a = "aSuperValue"));
        request(client, "start_pretestcasehandler", keys("name"_a = "apretestcasehandler"));
        request(client, "stop_pretestcasehandler");

        request(client, "start_testsegment",
                keys("sectionid"_a = "aTestcaseSection", "logfilepath"_a = logfile, "xref"_a = xref()));
        request(client, "add_checkpoint", keys("name"_a = "aTestcaseaCheckpoint", "result"_a = "Pass"));
        request(client, "add_checkpoint", keys("name"_a = "aTestcaseCheckpoint2", "result"_a = "Pass"));
        // Asked while the section and the test case are still open; the answer is dropped, so only
        // a raised error would have an effect.
        request(client, "get_tc_result", keys("tcid"_a = "some_tc_id1"));

        // Closes from the inside out: section, test case, script, job run. The suite is left open
        // for the summary requests below.
        for (const char *stop : {"stop_testsegment", "stop_testcase", "stop_testscript", "stop_jobrun"})
            request(client, stop);

        nb::object summary = request(client, "get_summary_detail");
        print_line(summary);
        // Py_TYPE gives a borrowed reference and nb::handle takes no ownership, so nothing is
        // released here; summary keeps its type alive.
        print_line(nb::handle((PyObject *)Py_TYPE(summary.ptr())));
        // Sent between the two printed summaries, so the first print shows the state before these
        // counters and before the suite's end.
        request(client, "set_summary", keys("passed"_a = 1, "failed"_a = 4, "skipped"_a = 1));
        request(client, "stop_testsuite");
        print_line(request(client, "get_summary_detail"));
        // Comes after stop_testsuite but before the server is ended, since the request still needs
        // a server to answer it.
        request(client, "generate_xml_reports");
    } catch (...) {
        // A failed run does not leave its server behind, nor a child that would retry its requests
        // against it; the run's own error is the one reported.
        children.end_running();
        // A Python error raised while ending the server is caught here and handed to the
        // unraisable hook, so it cannot replace the error already being handled.
        try {
            server.attr("terminate_server")();
        } catch (nb::python_error &e) {
            kiv::before_going_on();
            e.discard_as_unraisable("ending the report server of a failed run");
        }
        // Rethrows the first exception with its own type, once the cleanup is done.
        throw;
    }
    // Stands outside the try block, so an error raised here goes straight to the caller and does
    // not lead to a second terminate_server call.
    server.attr("terminate_server")();
    return children.exit_status();
}

}  // namespace

// Importing both modules at load time makes a missing one fail the import of this module, not a
// run already under way.
NB_MODULE(olvex_sim, m) {
    kiv::py::init_common();
    nb::module_::import_("tavrin.kivreport.kivrunner");
    nb::module_::import_("tavrin.kivreport.client");
    // The help text spells out the default directory, so it has to change together with
    // kDefaultLogsDir.
    kiv::py::def(m, "main", &run, "argv"_a.none() = nb::none(),
                 "Plays one whole test run against a report server of its own ([-d LOGSDIR], default "
                 "/tmp/new_kivreport/); prints the suite's summary, its type and the summary after the suite's "
                 "end; returns the exit status (1 when a child failed). `argv` defaults to sys.argv[1:].");
}
