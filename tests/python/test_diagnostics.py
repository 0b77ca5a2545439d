"""The diagnostics report and the script report: a scripted run checked against both answers written
out by hand, the same answers from a real server through the interpreter's XML-RPC client, the
context rules, the name fall-backs, nil fields and deep steps."""
import copy
import datetime
import os
import xmlrpc.client

import pytest

from tavrin.kivreport.testscript.teststage import MAX_STEP_DEPTH
from elementxml import xml_text
from kivcalls import SUITE, assign, req, step, task_log

T0 = datetime.datetime(2024, 3, 1, 10, 0, 5)


@pytest.fixture(autouse=True)
def at_t0(clock):
    """The report core's clock stands at T0 from the start of every test here."""
    clock(T0)


def play_run(r, clock):
    """A test script with a common setup (one subsection with a step), two test cases (sections,
    nested steps, a subtest), a common verify and a common cleanup. Leaves ME at the job run."""
    os.makedirs("logs/run")
    open("logs/run/suite.log", "w").close()
    r.start_testsuite(dict(SUITE))
    suite = r._kivreport.testsuite
    suite.initinfo.set_args(testbed="bed", release="r1", image="img", params={"cli": "-x 1"})
    r.start_jobrun(req())
    r.start_testscript(req(logfilepath="/logs/run/script.log"))
    script = suite.jobrun.testscripts[0]
    assign(script.initinfo.script, name="scr", path="/s/scr.py", version="7")
    script.initinfo.pargs = "--fast"

    r.start_commonsetup(req(logfilepath="l", description="  setting up  "))
    r.start_commonsubsegment(req(name="connect"))
    r.start_teststage(step(1))
    r.stop_teststage(req(result={"value": "passed"}))
    r.stop_commonsubsegment(req(result={"value": "passed"}))
    r.stop_commonsetup(req(result={"value": "passed"}))

    for n, tcid in enumerate(("tc1", "tc2")):
        r.start_testcase(req(tcid=tcid, logfilepath="logs/run/suite.log", description=f" case {n} "))
        tc = script.testcases[n]
        tc.initinfo.set_args(swversion="sw", hwversion="hw", fwversion="fw", tstversion="tst")
        r.start_subtest(req(subtcid="sub", logfilepath="l"))
        r.stop_subtest(req(result={"value": "failed"}))
        r.start_testsegment(req(sectionid="setup", logfilepath="l"))
        r.start_teststage(step(1))
        clock(T0.replace(microsecond=250000))
        r.start_teststage(step(2))
        r.stop_teststage(req(result={"value": "passed"}))
        r.start_teststage(step(3))
        r.stop_teststage(req())
        r.stop_teststage(req(result={"value": "failed"}))
        r.stop_testsegment(req(result={"value": "passx"}))
        r.start_testsegment(req(sectionid="main", logfilepath="l"))
        r.stop_testsegment(req())
        r.stop_testcase(req(result={"value": "Passed" if n == 0 else "FAILED"}))
        clock(T0)

    r.start_commonverify(req(logfilepath="l"))
    r.stop_commonverify(req())
    r.start_commoncleanup(req(logfilepath="l"))
    r.stop_commoncleanup(req())
    r.stop_testscript(req())

    section = script.testcases[0].sections[0]
    section.runinfo.set_args(diag="d1")
    section.runinfo.set_args(diag="d2")
    section.runinfo.set_args(comment="c1")
    section.runinfo.set_args(error="e1")
    section.runinfo.set_args(pause={"condition": "cond", "pausefile": "pf"})
    section.teststages[0].runinfo.set_args(diag="sd")
    lf = section.logfile
    lf.attrs["begin"] = 1200
    lf.attrs["size"] = 340
    return suite


# --- the answers for the run of play_run, written out from the documented report layout -----------

START = "2024-03-01 10:00:05"
LATER = "2024-03-01 10:00:05.250000"  # the clock a quarter second on, while each test case runs its steps

DIAGNOSTICS = {
    "suite": {"name": "job1", "params": "-x 1", "testbed": "bed", "release": "r1", "image": "img"},
    "jobrun": [{
        "name": "scr", "path": "/s/scr.py", "version": "7", "pargs": "--fast", "logfile": "/logs/run/script.log",
        "testcases": [
            {"name": "commonSetup", "tag": "commonSetup", "description": "setting up", "result": "PASSED",
             "starttime": START, "stoptime": START,
             "sections": [
                 {"name": "connect", "result": "PASSED", "diags": [], "comments": [], "errors": [],
                  "steps": [{"name": "s1", "result": "PASSED", "starttime": START, "stoptime": START, "diags": [],
                             "steps": {}}],
                  "pauses": []}]},
            {"name": "tc1", "tag": "testcase", "description": "case 0", "result": "PASSED",
             "starttime": START, "stoptime": LATER,
             "sections": [
                 {"name": "setup", "result": "PASSX", "diags": ["d1", "d2"], "comments": ["c1"], "errors": ["e1"],
                  "steps": [
                      {"name": "s1", "result": "FAILED", "starttime": START, "stoptime": LATER, "diags": ["sd"],
                       "steps": [
                           {"name": "s2", "result": "PASSED", "starttime": LATER, "stoptime": LATER, "diags": [],
                            "steps": {}},
                           {"name": "s3", "result": "", "starttime": LATER, "stoptime": LATER, "diags": [],
                            "steps": {}}]}],
                  "pauses": [{"condition": "cond", "pausefile": "pf"}]},
                 {"name": "main", "result": "", "diags": [], "comments": [], "errors": [], "steps": [],
                  "pauses": []}],
             "swversion": "sw", "hwversion": "hw", "fwversion": "fw", "tstversion": "tst", "id": "tc1"},
            {"name": "tc2", "tag": "testcase", "description": "case 1", "result": "FAILED",
             "starttime": START, "stoptime": LATER,
             "sections": [
                 {"name": "setup", "result": "PASSX", "diags": [], "comments": [], "errors": [],
                  "steps": [
                      {"name": "s1", "result": "FAILED", "starttime": START, "stoptime": LATER, "diags": [],
                       "steps": [
                           {"name": "s2", "result": "PASSED", "starttime": LATER, "stoptime": LATER, "diags": [],
                            "steps": {}},
                           {"name": "s3", "result": "", "starttime": LATER, "stoptime": LATER, "diags": [],
                            "steps": {}}]}],
                  "pauses": []},
                 {"name": "main", "result": "", "diags": [], "comments": [], "errors": [], "steps": [],
                  "pauses": []}],
             "swversion": "sw", "hwversion": "hw", "fwversion": "fw", "tstversion": "tst", "id": "tc2"},
            # The common verify is not reported; the cleanup has no subsections and no description.
            {"name": "commonCleanup", "tag": "commonCleanup", "description": "", "result": "",
             "starttime": START, "stoptime": START, "sections": []},
        ]}]}

SETUP_STEPS = [{"name": "s1", "result": "FAILED", "steps": [{"name": "s2", "result": "PASSED", "steps": {}},
                                                           {"name": "s3", "result": "", "steps": {}}]}]
# Slices of the empty log files begin at 0 and are 0 bytes long; one slice was set by hand.
SCRIPT_REPORT = {"jobrun": [{"name": "scr", "testcases": [
    {"name": "commonSetup", "result": "PASSED",
     "sections": [{"name": "connect", "result": "PASSED", "steps": [{"name": "s1", "result": "PASSED", "steps": {}}],
                   "logfile": "l", "begin": 0, "size": 0}],
     "logfile": "l", "begin": 0, "size": 0},
    {"name": "tc1", "result": "PASSED",
     "sections": [{"name": "setup", "result": "PASSX", "steps": SETUP_STEPS, "logfile": "l", "begin": 1200,
                   "size": 340},
                  {"name": "main", "result": "", "steps": [], "logfile": "l", "begin": 0, "size": 0}],
     "logfile": "suite.log", "begin": 0, "size": 0},
    {"name": "tc2", "result": "FAILED",
     "sections": [{"name": "setup", "result": "PASSX", "steps": SETUP_STEPS, "logfile": "l", "begin": 0, "size": 0},
                  {"name": "main", "result": "", "steps": [], "logfile": "l", "begin": 0, "size": 0}],
     "logfile": "suite.log", "begin": 0, "size": 0},
    {"name": "commonCleanup", "result": "", "sections": [], "logfile": "l", "begin": 0, "size": 0},
]}]}


def in_order(answer):
    """The answer with every dictionary turned into its list of items, so that comparing two answers
    also compares the order of their keys."""
    if isinstance(answer, dict):
        return [(k, in_order(v)) for k, v in answer.items()]
    if isinstance(answer, list):
        return [in_order(v) for v in answer]
    return answer


# --- whole reports -------------------------------------------------------------------------------

def test_script_report_of_a_scripted_run(local, clock):
    suite = play_run(local, clock)
    before = xml_text(suite)
    got = local.generate_script_report(req(extra="ignored"))
    assert in_order(got) == in_order(SCRIPT_REPORT)
    assert xml_text(suite) == before
    cases = got["jobrun"][0]["testcases"]
    assert [c["name"] for c in cases] == ["commonSetup", "tc1", "tc2", "commonCleanup"]
    tc1 = cases[1]
    # The test case's own slice comes from its init-info, after its sections.
    assert list(tc1)[-4:] == ["sections", "logfile", "begin", "size"]
    assert tc1["logfile"] == "suite.log" and tc1["result"] == "PASSED"
    setup = tc1["sections"][0]
    assert (setup["logfile"], setup["begin"], setup["size"]) == ("l", 1200, 340)
    assert setup["steps"] == [{"name": "s1", "result": "FAILED", "steps": [
        {"name": "s2", "result": "PASSED", "steps": {}}, {"name": "s3", "result": "", "steps": {}}]}]
    assert tc1["sections"][1]["steps"] == []
    assert cases[0]["sections"][0]["name"] == "connect"


def test_diagnostics_report_of_a_scripted_run(local, clock):
    suite = play_run(local, clock)
    local.stop_jobrun(req())
    before = xml_text(suite)
    got = local.generate_diagnostics_report(req())
    assert in_order(got) == in_order(DIAGNOSTICS)
    assert xml_text(suite) == before
    assert got["suite"] == {"name": "job1", "params": "-x 1", "testbed": "bed", "release": "r1", "image": "img"}
    entry = got["jobrun"][0]
    assert (entry["name"], entry["path"], entry["version"], entry["pargs"], entry["logfile"]) == \
        ("scr", "/s/scr.py", "7", "--fast", "/logs/run/script.log")
    setup, tc1, tc2, cleanup = entry["testcases"]
    assert (setup["tag"], setup["description"], setup["result"]) == ("commonSetup", "setting up", "PASSED")
    assert not {"swversion", "hwversion", "fwversion", "tstversion", "id"} & set(setup)
    assert list(tc1)[-5:] == ["swversion", "hwversion", "fwversion", "tstversion", "id"]
    assert (tc1["id"], tc1["description"], tc2["id"], tc2["result"]) == ("tc1", "case 0", "tc2", "FAILED")
    assert not {"id"} & set(cleanup)
    section = tc1["sections"][0]
    assert (section["diags"], section["comments"], section["errors"]) == (["d1", "d2"], ["c1"], ["e1"])
    assert section["pauses"] == [{"condition": "cond", "pausefile": "pf"}]
    outer = section["steps"][0]
    assert (outer["starttime"], outer["diags"]) == ("2024-03-01 10:00:05", ["sd"])
    assert outer["steps"][0]["starttime"] == "2024-03-01 10:00:05.250000"
    assert outer["steps"][0]["steps"] == {}


def test_both_reports_reach_a_plain_xml_rpc_peer(local, clock):
    play_run(local, clock)
    local.register_client("h", "2", "h", "1")
    local.stop_jobrun(req())
    diag_local = local.generate_diagnostics_report(req())
    local.start_server()
    peer = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{local.port}/RPC2", allow_none=True)
    assert peer.generate_diagnostics_report(req()) == diag_local
    # Client 2 sits at the suite as well; the job run is no one's context any more.
    assert peer.generate_script_report({"clienthost": "h", "pid": "2"}) is None


def test_script_report_over_xml_rpc(local, clock):
    suite = play_run(local, clock)
    # A log offset past 2 GiB travels as <i8>.
    suite.jobrun.testscripts[0].testcases[0].sections[0].logfile.attrs["begin"] = 3 * 2 ** 30
    want = copy.deepcopy(SCRIPT_REPORT)
    want["jobrun"][0]["testcases"][1]["sections"][0]["begin"] = 3 * 2 ** 30
    local.start_server()
    peer = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{local.port}/RPC2", allow_none=True)
    got = peer.generate_script_report(req())
    assert got == want
    assert got["jobrun"][0]["testcases"][1]["sections"][0]["begin"] == 3 * 2 ** 30


def test_a_job_run_without_scripts(local):
    local.start_testsuite(dict(SUITE))
    local.start_jobrun(req())
    assert local.generate_script_report(req()) == {"jobrun": []}
    local.stop_jobrun(req())
    got = local.generate_diagnostics_report(req())
    assert list(got) == ["suite", "jobrun"] and got["jobrun"] == []


def test_a_suite_without_a_job_run_answers_none(local):
    local.start_testsuite(dict(SUITE))
    local._kivreport.testsuite.jobrun = None
    assert local.generate_diagnostics_report(req()) is None


# --- contexts and keys ---------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_context_rules_of_the_two_reports(local, mode):
    local.start_testsuite(dict(SUITE))
    local.set_mode(req(mode=mode))
    # At the suite the script report is None, silently, in both modes.
    assert local.generate_script_report(req()) is None
    assert "generate script report" not in task_log(local)
    local.start_jobrun(req())
    assert local.generate_script_report(req()) == {"jobrun": []}
    if mode == "strict":
        with pytest.raises(xmlrpc.client.Fault) as got:
            local.generate_diagnostics_report(req())
        assert got.value.faultCode == 111
        assert "INVALID_OPERATION. Cannot ' generate diagnostics report ' in" in got.value.faultString
    else:
        assert local.generate_diagnostics_report(req()) is None
    assert "Cannot ' generate diagnostics report ' in" in task_log(local)
    # The refusal closed nothing: the caller still sits at its job run.
    assert local.generate_script_report(req()) == {"jobrun": []}


def test_no_context_at_all(local):
    assert local.generate_script_report(req()) is None
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.generate_diagnostics_report(req())
    assert got.value.faultCode == 111 and "in None." in got.value.faultString


@pytest.mark.parametrize("method", ["generate_diagnostics_report", "generate_script_report"])
@pytest.mark.parametrize("kw,error", [
    ({"clienthost": "h"}, "MissingArgError"),
    ({}, "MissingArgError"),
    ({"pid": 1, "clienthost": "h"}, "TypeMismatchError"),
    ({"pid": "1", "clienthost": 5}, "TypeMismatchError"),
])
def test_identity_keys_are_checked(local, method, kw, error):
    with pytest.raises(Exception) as got:
        getattr(local, method)(kw)
    assert type(got.value).__name__ == error
    if error == "MissingArgError" and "pid" not in kw:
        assert "pid" in str(got.value)  # pid is checked first


def test_an_unknown_caller(local):
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.generate_script_report({"clienthost": "x", "pid": "9"})
    assert got.value.faultCode == 108


# --- name fall-backs -----------------------------------------------------------------------------

def script_with_items(local, paths, name="", script_path="/old/x.py"):
    """A script whose record has `name`, holding a common setup and one test case per path."""
    local.start_testsuite(dict(SUITE))
    local.start_jobrun(req())
    local.start_testscript(req(logfilepath="l"))
    script = local._kivreport.testsuite.jobrun.testscripts[0]
    assign(script.initinfo.script, name=name, path=script_path)
    local.start_commonsetup(req(logfilepath="l"))
    local.stop_commonsetup(req())
    for i, p in enumerate(paths):
        local.start_testcase(req(tcid=f"t{i}", logfilepath="l"))
        script.testcases[i].initinfo.xref.file = p
        local.stop_testcase(req())
    local.stop_testscript(req())
    return script


@pytest.mark.parametrize("paths,name,path", [
    (["/scripts/check_links.py", "/other/y.py"], "check_links", "/scripts/check_links.py"),
    (["/scripts/", "/b/bundle.tar.gz"], "bundle.tar", "/b/bundle.tar.gz"),
    (["/scripts/.profile"], ".profile", "/scripts/.profile"),
    (["plain"], "plain", "plain"),
    ([], "", "/old/x.py"),
])
def test_diagnostics_name_fall_back(local, paths, name, path):
    script_with_items(local, paths)
    local.stop_jobrun(req())
    entry = local.generate_diagnostics_report(req())["jobrun"][0]
    assert (entry["name"], entry["path"]) == (name, path)


def test_a_named_script_is_never_renamed(local):
    script_with_items(local, ["/scripts/check_links.py"], name="mine")
    assert local.generate_script_report(req())["jobrun"][0]["name"] == "mine"
    local.stop_jobrun(req())
    entry = local.generate_diagnostics_report(req())["jobrun"][0]
    assert (entry["name"], entry["path"]) == ("mine", "/old/x.py")


@pytest.mark.parametrize("paths,name", [
    (["/scripts/check_links.py", "/x/other.py"], "check_links"),
    (["", "/x/other.py"], "other"),
    (["/scripts/"], ""),
])
def test_script_report_name_fall_back(local, paths, name):
    # The common setup has no path, so the first test case with one decides.
    script_with_items(local, paths)
    assert local.generate_script_report(req())["jobrun"][0]["name"] == name


# --- bad values in the tree ----------------------------------------------------------------------

def test_nil_fields_are_reported_as_empty_text_and_the_tree_stays(local, clock):
    suite = play_run(local, clock)
    tc = suite.jobrun.testscripts[0].testcases[0]
    tc.result.value = None
    tc.initinfo.description = None
    tc.starttime = None
    section = tc.sections[0]
    section.result = None
    section.runinfo = None
    tc.sections[0].teststages[0].result.value = 42
    before = xml_text(suite)
    script_rep = local.generate_script_report(req())
    local.stop_jobrun(req())
    entry = local.generate_diagnostics_report(req())["jobrun"][0]["testcases"][1]
    assert (entry["result"], entry["description"], entry["starttime"]) == ("", "", "")
    s = entry["sections"][0]
    assert (s["result"], s["diags"], s["comments"], s["errors"], s["pauses"]) == ("", [], [], None, [])
    assert s["steps"][0]["result"] == "42"
    assert script_rep["jobrun"][0]["testcases"][1]["result"] == ""
    assert xml_text(suite) == before


def test_steps_nested_to_the_cap(local):
    local.start_testsuite(dict(SUITE))
    local.start_jobrun(req())
    local.start_testscript(req(logfilepath="l"))
    local.start_testcase(req(tcid="deep", logfilepath="l"))
    local.start_testsegment(req(sectionid="s", logfilepath="l"))
    for i in range(MAX_STEP_DEPTH):
        local.start_teststage(step(i))
    for _ in range(MAX_STEP_DEPTH):
        local.stop_teststage(req())
    local.stop_testsegment(req())
    local.stop_testcase(req())
    local.stop_testscript(req())
    local.start_server()
    peer = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{local.port}/RPC2", allow_none=True)
    steps = peer.generate_script_report(req())["jobrun"][0]["testcases"][0]["sections"][0]["steps"]
    depth = 0
    while steps != {}:
        assert len(steps) == 1
        assert steps[0]["name"] == f"s{depth}"
        steps = steps[0]["steps"]
        depth += 1
    assert depth == MAX_STEP_DEPTH
