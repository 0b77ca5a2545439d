"""The diagnostics report and the script report: a scripted run checked against a reference walk of
the tree written here in Python, the same answers from a real server through the interpreter's
XML-RPC client, the context rules, the name fall-backs, nil fields and deep steps."""
import datetime
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

from tavrin.kivreport.kivrunner import KivRunner
from tavrin.kivreport.testscript.teststage import MAX_STEP_DEPTH
from kivcalls import SUITE, assign, req, step, task_log

T0 = datetime.datetime(2024, 3, 1, 10, 0, 5)


@pytest.fixture
def local(tmp_path, monkeypatch, clock):
    """A server object used in-process with one registered client `ME`, its clock at T0."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "l").write_text("")
    (tmp_path / "logs" / "run").mkdir(parents=True)
    (tmp_path / "logs" / "run" / "suite.log").write_text("")
    clock(T0)
    r = KivRunner(str(tmp_path), "task.log")
    r.register_client("h", "1", "none", "0")
    yield r
    r.terminate_server()


def play_run(r, clock):
    """A test script with a common setup (one subsection with a step), two test cases (sections,
    nested steps, a subtest), a common verify and a common cleanup. Leaves ME at the job run."""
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


# --- a reference walk of the tree, straight from the Part's tables ------------------------------

def t(v):
    return "" if v is None else str(v)


def res(e):
    return t(e.result.value).upper()


def items_of(e):
    if hasattr(e, "sections"):
        return list(e.sections), True
    if hasattr(e, "commonsubsegments"):
        return list(e.commonsubsegments), False
    return [], True


def walked(script):
    return list(script.commonSetup) + list(script.testcases) + list(script.commonCleanup)


def ref_diag_steps(holder):
    return [{"name": s.name, "result": res(s), "starttime": t(s.starttime), "stoptime": t(s.stoptime),
             "diags": list(s.runinfo.diags.items), "steps": ref_diag_steps(s) if s.teststages else {}}
            for s in holder.teststages]


def ref_diagnostics(suite):
    ii = suite.initinfo
    out = {"suite": {"name": ii.name, "params": ii.params.cli, "testbed": ii.testbed, "release": ii.release,
                     "image": ii.image}, "jobrun": []}
    for script in suite.jobrun.testscripts:
        s = script.initinfo
        entry = {"name": s.script.name, "path": s.script.path, "version": s.script.version, "pargs": s.pargs,
                 "logfile": s.logfile.filepath, "testcases": []}
        for item in walked(script):
            if not entry["name"] and getattr(item, "path", ""):
                entry["name"] = item.path.rsplit("/", 1)[-1].rsplit(".", 1)[0]
                entry["path"] = item.path
            sections, is_case = items_of(item)
            te = {"name": item.name, "tag": item.tag, "description": t(item.description).strip(), "result": res(item),
                  "starttime": t(item.starttime), "stoptime": t(item.stoptime),
                  "sections": [{"name": x.name, "result": res(x), "diags": list(x.runinfo.diags.items),
                                "comments": list(x.runinfo.comments.items), "errors": list(x.runinfo.errors),
                                "steps": ref_diag_steps(x),
                                "pauses": [{"condition": p.condition, "pausefile": p.pausefile}
                                           for p in x.runinfo.pauses]} for x in sections]}
            if is_case:
                te.update(swversion=item.initinfo.swversion, hwversion=item.initinfo.hwversion,
                          fwversion=item.initinfo.fwversion, tstversion=item.initinfo.tstversion,
                          id=item.initinfo.id.attrs["name"])
            entry["testcases"].append(te)
        out["jobrun"].append(entry)
    return out


def ref_slice(e, into):
    lf = e.logfile if hasattr(e, "logfile") else None
    if getattr(e, "initinfo", None) and getattr(e.initinfo, "logfile", None):
        lf = e.initinfo.logfile
    if lf:
        into.update(logfile=lf.filepath.rsplit("/", 1)[-1], begin=lf.attrs["begin"], size=lf.attrs["size"])
    return into


def ref_script_steps(holder):
    return [{"name": s.name, "result": res(s), "steps": ref_script_steps(s) if s.teststages else {}}
            for s in holder.teststages]


def ref_script_report(jobrun):
    out = {"jobrun": []}
    for script in jobrun.testscripts:
        entry = {"name": script.initinfo.script.name, "testcases": []}
        for item in walked(script):
            if not entry["name"]:
                entry["name"] = item.path.rsplit("/", 1)[-1].rsplit(".", 1)[0]
            sections, _ = items_of(item)
            te = {"name": item.name, "result": res(item),
                  "sections": [ref_slice(x, {"name": x.name, "result": res(x), "steps": ref_script_steps(x)})
                               for x in sections]}
            entry["testcases"].append(ref_slice(item, te))
        out["jobrun"].append(entry)
    return out


def xml_of(element):
    parent = ET.Element("p")
    element.generate_dom(parent)
    return ET.tostring(parent)


# --- whole reports -------------------------------------------------------------------------------

def test_script_report_of_a_scripted_run_matches_the_tree(local, clock):
    suite = play_run(local, clock)
    before = xml_of(suite)
    got = local.generate_script_report(req(extra="ignored"))
    assert got == ref_script_report(suite.jobrun)
    assert xml_of(suite) == before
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


def test_diagnostics_report_of_a_scripted_run_matches_the_tree(local, clock):
    suite = play_run(local, clock)
    local.stop_jobrun(req())
    before = xml_of(suite)
    got = local.generate_diagnostics_report(req())
    assert got == ref_diagnostics(suite)
    assert xml_of(suite) == before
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
    want = ref_script_report(suite.jobrun)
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
    before = xml_of(suite)
    script_rep = local.generate_script_report(req())
    local.stop_jobrun(req())
    entry = local.generate_diagnostics_report(req())["jobrun"][0]["testcases"][1]
    assert (entry["result"], entry["description"], entry["starttime"]) == ("", "", "")
    s = entry["sections"][0]
    assert (s["result"], s["diags"], s["comments"], s["errors"], s["pauses"]) == ("", [], [], None, [])
    assert s["steps"][0]["result"] == "42"
    assert script_rep["jobrun"][0]["testcases"][1]["result"] == ""
    assert xml_of(suite) == before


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
