"""The report programs as real processes against a real server: the simulator, the chain of
command-line clients it starts, their options and errors, and children that fail."""
import importlib
import os
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from tavrin.kivreport.client import KivClient, NoConnectionError
from tavrin.kivreport.kivrunner import KivRunner

BIN = Path(sys.executable).parent
LAUNCHERS = ("cliTestscript", "cliTestcase", "cliSubtest", "cliSection")
PROGRAMS = ("olvex_sim",) + LAUNCHERS
NS = "{http://schemas.tavrin.example/xml/schema/kivreport}"


def run(name, *args, timeout=120):
    """Runs program `name` through its console script."""
    return subprocess.run([str(BIN / name), *args], capture_output=True, text=True, timeout=timeout)


# A program run with the launcher folder moved to argv[1]; its own arguments follow.
RELOCATED = ("import sys\nfrom tavrin.kivreport.kivrunner import KivRunner\n"
             "KivRunner._serverlocation = sys.argv[1]\n"
             "from tavrin.kivreport.{0} import main\nsys.exit(main(sys.argv[2:]))\n")


def run_relocated(name, folder, *args):
    return subprocess.run([sys.executable, "-c", RELOCATED.format(name), str(folder), *args],
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def open_run(tmp_path, capfd):
    """`open_run()` starts a report server that prints its client tree at every push and pop, and
    gives back the test's own client, the root of the server's tree, with a suite and its job run
    open; its log file is `run.log` in the test's folder. Called from the test's body, so that the
    server process prints into what `capfd` captures."""
    (tmp_path / "run.log").write_text("")
    servers = []

    def start():
        r = KivRunner(str(tmp_path), "task.log", verbose=True)
        servers.append(r)
        r.start_server()
        c = KivClient(port=r.port, servername=r.host)
        c.connect()
        c.start_testsuite(name="job", submitter="s", user="u", archivefile="a.zip")
        c.start_jobrun()
        return c
    yield start
    for r in servers:
        r.terminate_server()


def connection(client):
    return ["--port", client._serverport, "--servername", client._servername]


def tree_lines(client, capfd):
    """The server's client tree as (depth, stack text) per node, from print_client_tree."""
    capfd.readouterr()
    client.print_client_tree()
    lines = [line for line in capfd.readouterr().out.splitlines() if line.strip()]
    out = []
    for line in lines:
        depth = len(line) - len(line.lstrip("\t"))
        out.append((depth, line.split(", stack ", 1)[1]))
    return out


def details(folder):
    return ET.parse(folder / "ResultsDetails.xml").getroot()


def by_tag(element, tag):
    return [e for e in element.iter(NS + tag)]


def text_of(element, tag):
    found = element.find(NS + tag)
    return None if found is None else (found.text or "")


# --- loading, console scripts and the launcher folder ----------------------------------------------

def test_loading_the_programs_runs_nothing():
    names = ", ".join(f"tavrin.kivreport.{p}" for p in PROGRAMS)
    done = subprocess.run([sys.executable, "-c", f"import {names}"], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    for p in PROGRAMS:
        assert callable(importlib.import_module(f"tavrin.kivreport.{p}").main)


def test_the_launcher_folder_holds_the_four_launchers_and_ends_with_a_separator():
    folder = KivRunner._serverlocation
    assert folder.endswith(os.sep) and os.path.isdir(folder)
    assert not any(name.endswith(".so") for name in os.listdir(folder))
    for name in LAUNCHERS:
        assert os.path.isfile(folder + name + ".py")
    for name in PROGRAMS:
        assert os.access(BIN / name, os.X_OK), f"console script {name} missing"


# --- options and errors -----------------------------------------------------------------------------

OWN_OPTIONS = [
    ("cliTestcase", "--tcid", "tcid to be used by the testcase"),
    ("cliSubtest", "--subtcid", "subtcid to be used by the subtest"),
    ("cliSection", "--sectionid", "sectionid to be used by the section"),
]


CLIENT_OPTIONS = [("-p", "--port"), ("-n", "--servername"), ("-ppid", "--parentpid"), ("-phost", "--parenthost"),
                  ("-v", "--verbose")]


@pytest.mark.parametrize("name, option, help_text", OWN_OPTIONS)
def test_help_shows_every_option_and_ends_with_status_0(name, option, help_text, capsys):
    main = importlib.import_module(f"tavrin.kivreport.{name}").main
    with pytest.raises(SystemExit) as ended:
        main(["-h", "--port", "1"])
    assert ended.value.code == 0
    out = capsys.readouterr().out
    assert option in out and help_text in out
    # The options that the program takes as a client are listed too, each with its short form.
    for short, long in CLIENT_OPTIONS:
        assert f"{short} {long.upper().lstrip('-')}, {long} {long.upper().lstrip('-')}" in out or \
            f"{short}, {long}" in out, f"{name} -h does not list {long}:\n{out}"


@pytest.mark.parametrize("name, option, help_text", OWN_OPTIONS)
def test_own_option_without_its_value_ends_with_status_2(name, option, help_text, capsys):
    main = importlib.import_module(f"tavrin.kivreport.{name}").main
    with pytest.raises(SystemExit) as ended:
        main(["--port", "1", "--servername", "127.0.0.1", option])
    assert ended.value.code == 2
    assert f"{option}: expected one argument" in capsys.readouterr().err


@pytest.mark.parametrize("args, error, text", [
    ([], AssertionError, "servername is a mandatory argument. Please use this syntax : servername=<servername>"),
    (["--port", "1", "--servername", ""], AssertionError, "servername is a mandatory argument"),
])
@pytest.mark.parametrize("name", LAUNCHERS)
def test_a_command_line_without_a_usable_server_is_refused(name, args, error, text):
    main = importlib.import_module(f"tavrin.kivreport.{name}").main
    with pytest.raises(error, match=None) as got:
        main(args)
    assert text in str(got.value)


@pytest.mark.parametrize("args", [
    ["--port", "eighty", "--servername", "127.0.0.1"],
    ["-ppid", "7", "-p", "8O", "-n", "127.0.0.1", "--unknown"],
])
@pytest.mark.parametrize("name", LAUNCHERS)
def test_a_port_that_is_no_number_is_a_bad_command_line(name, args, capsys):
    main = importlib.import_module(f"tavrin.kivreport.{name}").main
    with pytest.raises(SystemExit) as ended:
        main(args)
    assert ended.value.code == 2
    port = args[args.index("--port" if "--port" in args else "-p") + 1]
    # One line, after the program's name (here the test runner's).
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.endswith(f": error: argument -p/--port: invalid int value: '{port}'\n")


@pytest.mark.parametrize("port", ["99999", "-5", "0", "65536"])
@pytest.mark.parametrize("name", LAUNCHERS)
def test_a_number_that_is_no_port_is_a_bad_command_line_at_once(name, port, capsys, monkeypatch):
    waits = []
    monkeypatch.setattr("time.sleep", waits.append)
    main = importlib.import_module(f"tavrin.kivreport.{name}").main
    with pytest.raises(SystemExit) as ended:
        main(["-p", port, "-n", "127.0.0.1"])
    assert ended.value.code == 2 and waits == []
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.endswith(f": error: argument -p/--port: not a port number (1-65535): '{port}'\n")


@pytest.mark.parametrize("name", LAUNCHERS)
def test_no_server_ends_in_the_clients_connection_error(name, free_port, monkeypatch):
    waits = []
    monkeypatch.setattr("time.sleep", waits.append)
    main = importlib.import_module(f"tavrin.kivreport.{name}").main
    with pytest.raises(NoConnectionError) as got:
        main(["-p", str(free_port), "-n", "127.0.0.1", "--tcid", "x"])
    assert f"is not connected to server localhost:{free_port}" in str(got.value)
    assert waits == [0.5] * 50


@pytest.mark.parametrize("name, args, status, stderr", [
    ("cliSection", [], 1, "AssertionError: servername is a mandatory argument"),
    ("cliTestcase", ["--port", "1", "-n", "127.0.0.1", "--tcid"], 2, "expected one argument"),
    ("cliSubtest", ["-p", "eighty", "-n", "127.0.0.1"], 2, "cliSubtest: error: argument -p/--port: invalid int"),
    ("olvex_sim", ["--bogus"], 2, "unrecognized arguments: --bogus"),
    ("olvex_sim", ["--logsdir"], 2, "expected one argument"),
])
def test_console_scripts_end_with_a_message_and_their_status(name, args, status, stderr):
    done = run(name, *args)
    assert done.returncode == status
    assert stderr in done.stderr and done.stdout == ""
    assert "Traceback" not in done.stderr or status == 1


# --- the chain of real processes --------------------------------------------------------------------

@pytest.mark.parametrize("own, name", [
    (["--sectionid", "s1"], "s1"),
    (["-sid", "s2"], "s2"),
    ([], ""),
    (["--sectionid", ""], ""),
])
def test_a_section_client_reports_in_the_test_case_its_parent_holds(open_run, capfd, tmp_path, own, name):
    root = open_run()
    root.start_testscript(logfilepath=str(tmp_path / "run.log"))
    root.start_testcase(tcid="tc", logfilepath=str(tmp_path / "run.log"))
    capfd.readouterr()
    # Own option, client options and unknown arguments in any order.
    done = run("cliSection", "extra", *own, *connection(root), "--unknown", "&")
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    # While it ran, the section client held its section on its own stack, under the test's client.
    trace = capfd.readouterr().out
    held = [line for line in trace.splitlines() if line.startswith("\tClient (") and "stack [TestSegment" in line]
    assert held and all(line.endswith(f"stack [TestSegment(tag='section', name='{name}')])") for line in held)
    assert tree_lines(root, capfd) == [(0, "[TestSuite, JobRun, TestScript, Testcase(id=tc)])"), (1, "[])")]


def test_a_test_case_client_outside_a_test_script_is_refused_and_starts_nothing(open_run, capfd):
    root = open_run()
    done = run("cliTestcase", "--tcid", "tc", *connection(root))
    assert done.returncode == 1
    assert "InvalidOperationError" in done.stderr and "start_testcase" not in done.stdout
    # Only the refused client joined the tree: no subtest client was started.
    assert [depth for depth, _ in tree_lines(root, capfd)] == [0, 1]


def test_a_test_script_client_spreads_one_script_over_five_processes(open_run, capfd, tmp_path):
    root = open_run()
    capfd.readouterr()
    done = run("cliTestscript", *connection(root), "&")
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    trace = capfd.readouterr().out
    # Both section clients had their sections open under the subtest client at some point.
    assert "\t\t\t\tClient (" in trace and "stack [TestSegment" in trace
    # Afterwards: the test's client with the suite and job run; below it the chain, each level under
    # the one that started it, both section clients under the subtest client, every stack empty.
    assert tree_lines(root, capfd) == [(0, "[TestSuite, JobRun])"), (1, "[])"), (2, "[])"), (3, "[])"),
                                       (4, "[])"), (4, "[])")]


def tcid_of(test):
    return test.find(f"{NS}initinfo/{NS}id/{NS}idtypevalue").text


def result_of(element):
    r = element.find(NS + "result")
    return r.get("mode"), r.text


def test_the_chain_leaves_its_script_in_the_report(open_run, tmp_path):
    root = open_run()
    assert run("cliTestscript", *connection(root)).returncode == 0
    root.stop_jobrun()
    root.stop_testsuite()
    root.generate_xml_reports()
    script, = by_tag(details(tmp_path), "testscript")
    assert script.find(f"{NS}initinfo/{NS}logfile").text == "logfile.log"
    cases = by_tag(script, "testcase")
    assert [tcid_of(c) for c in cases] == ["some_tc_id2", "testcase2"]
    assert [result_of(c) for c in cases] == [("override", "skipped"), ("override", "failed")]
    for case in cases:
        assert case.find(f"{NS}runinfo/{NS}comment").text == "starting our beautiful testcase2"
    assert [(u.get("name"), u.text) for u in by_tag(cases[1], "userField")] == [("aUserFieldName", "aSuperValue")]
    subtest, = by_tag(cases[1], "subtest")
    assert result_of(subtest) == ("override", "passed")
    assert (tcid_of(subtest), text_of(subtest.find(NS + "initinfo"), "name")) == ("subtest2", "aName")
    sections = by_tag(subtest, "section")
    # Both sections ran at once: they stand in the order their starts reached the server.
    assert sorted(text_of(s, "name") for s in sections) == ["section1", "section2"]
    for section in sections:
        assert (text_of(section.find(NS + "xref"), "file"), text_of(section.find(NS + "xref"), "line")) == \
            ("/init/info/file", "30")


# --- children that fail -----------------------------------------------------------------------------

FAILING_SECTION = {
    # the second section's process ends with status 3 after reporting
    "status": ("import sys\nfrom tavrin.kivreport.cliSection import main\nstatus = main()\n"
               "sys.exit(3 if 'section2' in sys.argv else status)\n", "failed with exit status 3"),
    # the second section's process is killed before it reports
    "signal": ("import os, signal, sys\nif 'section2' in sys.argv:\n    os.kill(os.getpid(), signal.SIGKILL)\n"
               "from tavrin.kivreport.cliSection import main\nsys.exit(main())\n", "was ended by signal 9"),
}


@pytest.mark.parametrize("how", sorted(FAILING_SECTION))
def test_a_failing_section_child_is_logged_and_the_subtest_still_closes(open_run, capfd, tmp_path, how):
    root = open_run()
    folder = tmp_path / "launchers"
    folder.mkdir()
    source, logged = FAILING_SECTION[how]
    (folder / "cliSection.py").write_text(source)
    root.start_testscript(logfilepath=str(tmp_path / "run.log"))
    root.start_testcase(tcid="tc", logfilepath=str(tmp_path / "run.log"))
    done = run_relocated("cliSubtest", folder, "--subtcid", "st", *connection(root))
    assert done.returncode == 1
    error_lines = [line for line in done.stderr.splitlines() if "cliSubtest: child" in line]
    assert len(error_lines) == 1 and logged in error_lines[0] and str(folder / "cliSection.py") in error_lines[0]
    assert done.stderr.rstrip().endswith("cliSubtest: 1 child process failed")
    # The subtest client stopped its subtest after waiting for both children.
    assert tree_lines(root, capfd)[:2] == [(0, "[TestSuite, JobRun, TestScript, Testcase(id=tc)])"), (1, "[])")]


def test_missing_launchers_are_named_and_fail_the_parent(open_run, capfd, tmp_path):
    root = open_run()
    root.start_testscript(logfilepath=str(tmp_path / "run.log"))
    root.start_testcase(tcid="tc", logfilepath=str(tmp_path / "run.log"))
    empty = tmp_path / "nothing-here"
    empty.mkdir()
    done = run_relocated("cliSubtest", empty, "--subtcid", "st", *connection(root))
    assert done.returncode == 1
    assert done.stderr.count(f"launcher {empty / 'cliSection.py'} not found") == 2
    assert done.stderr.rstrip().endswith("cliSubtest: 2 child processes failed")
    assert tree_lines(root, capfd) == [(0, "[TestSuite, JobRun, TestScript, Testcase(id=tc)])"), (1, "[])")]


def test_a_launcher_folder_that_is_not_set_ends_the_program(open_run, capfd, tmp_path):
    root = open_run()
    root.start_testscript(logfilepath=str(tmp_path / "run.log"))
    unset = RELOCATED.format("cliTestcase").replace("= sys.argv[1]", "= None")
    done = subprocess.run([sys.executable, "-c", unset, "x", "--tcid", "tc", *connection(root)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr.rstrip().endswith(
        "ValueError: KivRunner._serverlocation names no launcher folder: no child program can be started")
    # It ended at once: its test case stays open on its own stack, and no child joined the tree.
    assert tree_lines(root, capfd) == [(0, "[TestSuite, JobRun, TestScript])"), (1, "[Testcase(id=tc)])")]


# --- the simulator ----------------------------------------------------------------------------------

def test_the_simulator_plays_a_whole_run(tmp_path):
    logs = tmp_path / "sim"
    done = run("olvex_sim", "--logsdir", str(logs))
    assert done.returncode == 0, done.stderr
    first, second, third = done.stdout.splitlines()
    summary = eval(first)  # the printed dictionary
    assert summary["passed"] >= 1 and "weight" in summary
    assert (second, third) == ("<class 'dict'>", "None")
    assert sorted(p.name for p in logs.iterdir()) == ["ResultsDetails.xml", "ResultsSummary.xml", "logfile.log"]
    root = details(logs)
    scripts = by_tag(root, "testscript")
    assert len(scripts) == 2
    child_cases = [text_of(c, "result") for c in by_tag(scripts[0], "testcase")]
    own_cases = [text_of(c, "result") for c in by_tag(scripts[1], "testcase")]
    assert (child_cases, own_cases) == (["skipped", "failed"], ["passed"])
    summary_xml = ET.parse(logs / "ResultsSummary.xml").getroot()
    assert [summary_xml.find(k).text for k in ("passed", "failed", "skipped")] == ["1", "4", "1"]
    log = (logs / "logfile.log").read_text()
    assert log.count("Entering register_client") == 6  # the simulator and five client processes


def test_the_simulator_goes_on_after_a_failed_child_and_exits_1(tmp_path):
    folder = tmp_path / "launchers"
    folder.mkdir()
    (folder / "cliTestscript.py").write_text("import sys\nsys.exit(5)\n")
    logs = tmp_path / "sim"
    done = run_relocated("olvex_sim", folder, "--logsdir", str(logs))
    assert done.returncode == 1
    assert done.stderr.rstrip().endswith("olvex_sim: 1 child process failed")
    assert len(done.stdout.splitlines()) == 3
    log = (logs / "logfile.log").read_text()
    assert f"olvex_sim: child {folder / 'cliTestscript.py'}" in log and "failed with exit status 5" in log
    assert len(by_tag(details(logs), "testscript")) == 1
