"""The run's report files: ResultsDetails.xml and ResultsSummary.xml, xunit.xml and the badge page,
written by a real server after a scripted run (and in-process where the interpreter's own element
tree is the reference, or where values no XML-RPC peer can send are needed)."""
import html
import os
import re
import sys
import xml.dom.minidom
import xml.etree.ElementTree as ET
import xmlrpc.client
from pathlib import Path

import junitparser
import pytest
from lxml import etree as lxml_etree

from tavrin.kivreport import kivrunner
from tavrin.kivreport.kivrunner import KivRunner
from kivcalls import req

SUITE_NAME = 'nightly <run> & "co"'
RESULTS = ["passed", "passx", "failed", "errored", "aborted", "skipped", "blocked", "unknown", "never_ran", None]
# What a strict JUnit reader must see for each result: no unfinished or unknown result reads as passed.
JUNIT_KIND = {"passed": None, "passx": None, "failed": "failure", "errored": "error", "aborted": "error",
              "unknown": "error", "skipped": "skipped", "blocked": "skipped", "never_ran": "skipped", None: "skipped"}
SCHEMA = lxml_etree.XMLSchema(lxml_etree.parse(str(Path(__file__).with_name("junit.xsd"))))
STDOUT = "# FIXME: fill this with the STDOUT of the test run"
URL = "https://ci.example/run?id=7&x=<1>"


def play(call, log, finish=True):
    """A run with two test scripts: the first has every common section, one test case per result
    value (the first with a section of nested steps and a subtest), markup in names; the second
    has no sections."""
    call("register_client", "h", "1", "none", "0")
    call("start_testsuite", req(name=SUITE_NAME, submitter="sub", user="usr", archivefile="arch.zip"))
    call("start_jobrun", req())
    call("start_testscript", req(logfilepath=log, taskid="task-1"))
    call("start_commonsetup", req(logfilepath=log, extra={"module": "suites.net.test_ping"}))
    call("stop_commonsetup", req(result={"mode": "auto", "value": "passed"}))
    for i, value in enumerate(RESULTS):
        call("start_testcase", req(tcid=f"tc{i}", logfilepath=log, name=f"case <{i}> & {value}",
                                   extra={"module": "other.test_ping"}))
        if i == 0:
            call("start_testsegment", req(sectionid="setup", logfilepath=log))
            call("start_teststage", req(id="s1", index="1", logfilepath=log, name="outer & <step>", continue_=True))
            call("start_teststage", req(id="s2", index="1", logfilepath=log, name="inner", continue_=True))
            call("stop_teststage", req(result={"value": "failed"}))
            call("stop_teststage", req(result={"value": "passed"}))
            call("stop_testsegment", req(result={"value": "passed"}))
            call("start_subtest", req(subtcid="sub1", logfilepath=log))
            call("stop_subtest", req(result={"value": "blocked"}))
        call("stop_testcase", req(result={"value": value}) if value else req())
        if i == 3:  # a common verify between test cases is still walked before them
            call("start_commonverify", req(logfilepath=log))
            call("stop_commonverify", req(result={"value": "failed"}))
    call("start_commoncleanup", req(logfilepath=log))
    call("stop_commoncleanup", req())
    call("stop_testscript", req())
    call("start_testscript", req(logfilepath=log, taskid="task-2"))
    call("stop_testscript", req())
    if finish:
        call("stop_jobrun", req())
        call("stop_testsuite", req())


# What the run counts into the suite's summary: test cases, the subtest and the common sections
# that were given a result (plain sections and steps count nothing; a result never set is not counted).
COUNTS = {"aborted": 1, "passed": 2, "passx": 1, "failed": 2, "blocked": 2, "skipped": 1, "errored": 1,
          "unknown": 1, "never_ran": 1}
RATE = 100.0 * 3 / 12

CASE_NAMES = (["001_commonSetup", "002_commonVerify"]
              + [f"{i + 3:03d}_case <{i}> & {v}" for i, v in enumerate(RESULTS)] + ["013_commonCleanup"])
CASE_RESULTS = ["passed", "failed"] + RESULTS + [None]


def reprinted(text):
    """The interpreter's DOM of a pretty document (layout whitespace dropped), printed again by its DOM
    printer: equal to the input when the input is what that printer gives for the tree."""
    doc = xml.dom.minidom.parseString(text.encode("utf-8"))
    todo = [doc.documentElement]
    while todo:
        node = todo.pop()
        for child in list(node.childNodes):
            if child.nodeType == child.TEXT_NODE and not child.data.strip():
                node.removeChild(child)
            elif child.nodeType == child.ELEMENT_NODE:
                todo.append(child)
    return doc.toprettyxml(indent="  ")


def tree_of(text):
    """The element tree of a detailed report, its default namespace dropped so paths read plainly."""
    return ET.fromstring(re.sub(r' xmlns="[^"]*"', "", text, count=1))


def expected_badge(name, url, counts, rate):
    title = f'<a href="{html.escape(url)}">{html.escape(name)}</a>' if url else html.escape(name)
    lines = [
        "<style type='text/css'>",
        "    div#main-panel-content>table table{min-width:580px;}",
        "    div#main-panel-content>table table tbody td.tdFirst{width:141px;}",
        "    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}",
        "</style>",
        "<table class='tblReport'>",
        "    <tbody>",
        "        <tr>",
        "            <td class='tdFirst'>",
        '                <img style="width: 48px; height: 48px;',
        '                           "src=',
        f'                           "{kivrunner.BADGE_IMAGE_URL}"',
        "                />",
        "            </td>",
        "            <td>",
        f"                {title} (P: {counts['passed']}, Px: {counts['passx']},",
        f"                         F: {counts['failed']},",
        f"                         S: {counts['skipped']}, B: {counts['blocked']},",
        f"                         E: {counts['errored']}, A: {counts['aborted']})",
        f"                <br /><b>Success Rate</b>: {rate:.2f}%",
        "            </td>",
        "        </tr>",
        "    </tbody>",
        "</table>",
    ]
    return "\n".join(lines)


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """A real server after the scripted run, with both writers asked once through a plain peer."""
    logs = tmp_path_factory.mktemp("logs")
    log = logs / "run.log"
    log.write_text("line\n")
    runner = KivRunner(str(logs), "task.log")
    runner.start_server()
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{runner.port}/RPC2", allow_none=True)
    play(lambda name, *a: getattr(p, name)(*a), str(log))
    assert p.generate_xml_reports(req(extra_key="ignored")) is None
    assert p.generate_xunit(req()) is None
    yield p, logs, runner
    runner.terminate_server()


def summary_counts(details_text):
    """The suite's counters as the detailed report holds them."""
    names = {"abort": "aborted", "pass": "passed", "passx": "passx", "fail": "failed", "block": "blocked",
             "skip": "skipped", "error": "errored", "never_ran": "never_ran", "unknown": "unknown"}
    summary = tree_of(details_text).find("testsuite/summary")
    return {names[child.tag]: int(child.text) for child in summary if child.tag in names}


# --- ResultsDetails.xml and ResultsSummary.xml -----------------------------------------------------

def test_details_file_is_the_tree_as_the_interpreters_printer_writes_it(served):
    p, logs, _ = served
    text = (logs / "ResultsDetails.xml").read_text(encoding="utf-8")
    assert text == p.generate_resultsdetails(req())
    assert text.startswith('<?xml version="1.0" ?>\n<kivreport ') and text.endswith("</kivreport>\n")
    assert reprinted(text) == text
    root = tree_of(text)
    scripts = root.findall("testsuite/jobrun/testscript")
    assert len(scripts) == 2
    cases = scripts[0].findall(".//testcase")
    assert [c.find("result").text for c in cases] == [v for v in RESULTS]
    steps = cases[0].findall(".//step")
    assert [s.find("name").text for s in steps] == ["outer & <step>", "inner"]


def test_summary_file_field_by_field(served):
    p, logs, _ = served
    text = (logs / "ResultsSummary.xml").read_text(encoding="utf-8")
    assert reprinted(text) == text
    root = ET.fromstring(text)
    assert root.tag == "jobSummary" and list(root.attrib.items()) == [("archiveFilename", "arch.zip"),
                                                                        ("brixTreePath", "")]
    tags = [c.tag for c in root]
    assert tags == ["jobName", "image", "aborted", "passed", "passx", "failed", "blocked", "skipped", "errored",
                    "unknown", "never_ran", "total", "success_rate", "starttime", "stoptime", "runtime", "testbed",
                    "release", "submitter", "user", "debugProfile", "host"]
    fields = {c.tag: c.text for c in root}
    assert (fields["jobName"], fields["image"], fields["testbed"], fields["release"], fields["submitter"],
            fields["user"], fields["debugProfile"], fields["host"]) == \
        (SUITE_NAME, None, None, None, "sub", "usr", "0", None)
    assert summary_counts((logs / "ResultsDetails.xml").read_text(encoding="utf-8")) == COUNTS
    assert {name: int(fields[name]) for name in COUNTS} == COUNTS
    assert (int(fields["total"]), float(fields["success_rate"])) == (12, RATE)
    suite = tree_of((logs / "ResultsDetails.xml").read_text(encoding="utf-8")).find("testsuite")
    assert (fields["starttime"], fields["stoptime"], fields["runtime"]) == \
        (suite.find("starttime").text, suite.find("stoptime").text, suite.find("runtime").text)


def test_remote_call_shapes_of_the_producers(served):
    p, _, _ = served
    for method, fragment in [("generate_resultsdetails_dom", "<class 'TypeError'>:cannot marshal"),
                             ("generate_resultssummary", "takes 1 positional argument but 2 were given"),
                             ("generate_xml_reports", "MissingArgError"),
                             ("generate_xunit", "TypeMismatchError")]:
        arg = {"pid": "1"} if method == "generate_xml_reports" else req(zoryx_url=5)
        with pytest.raises(xmlrpc.client.Fault) as got:
            getattr(p, method)(arg)
        assert got.value.faultCode == 1 and fragment in got.value.faultString, got.value.faultString


# --- xunit.xml and report.html -------------------------------------------------------------------------

def test_xunit_passes_the_schema_and_a_junit_reader_counts_every_outcome(served):
    p, logs, _ = served
    p.generate_xunit(req(zoryx_url=URL))
    path = logs / "xunit.xml"
    raw = path.read_bytes()
    assert raw.startswith(b'<?xml version="1.0" encoding="UTF-8"?>')
    SCHEMA.assertValid(lxml_etree.fromstring(raw))
    doc = junitparser.JUnitXml.fromfile(str(path))
    suites = list(doc)
    assert [s.name for s in suites] == ["001_test_ping", "002_task-2"]
    first, second = suites
    cases = list(first)
    assert [c.name for c in cases] == CASE_NAMES
    for case, value in zip(cases, CASE_RESULTS):
        kind = JUNIT_KIND[value]
        entries = case.result
        assert case.system_out == STDOUT
        if kind is None:
            assert entries == [] and case.is_passed
            continue
        (entry,) = entries
        assert type(entry).__name__.lower() == kind
        assert entry.message == "Test " + (value or "result not set")
        assert entry.text == " Please see the result link to view the log: " + URL
    wanted = {k: sum(1 for v in CASE_RESULTS if JUNIT_KIND[v] == k) for k in ("failure", "error", "skipped")}
    assert (first.tests, first.failures, first.errors, first.skipped) == \
        (len(CASE_RESULTS), wanted["failure"], wanted["error"], wanted["skipped"])
    assert (second.tests, list(second)) == (0, [])


def test_badge_page_text(served):
    p, logs, _ = served
    p.generate_xunit(req(zoryx_url=URL))
    text = (logs / "report.html").read_text(encoding="utf-8")
    assert text == expected_badge(SUITE_NAME, URL, COUNTS, RATE)
    assert "(P: 2, Px: 1," in text and "Success Rate</b>: 25.00%" in text
    assert len(text.split("\n")) == 24


@pytest.mark.parametrize("url", [None, "", "javascript:alert(1)", "file:///etc/passwd", "http://ci/run?a='1'"])
def test_badge_title_links_only_web_addresses(served, url):
    p, logs, _ = served
    p.generate_xunit(req() if url is None else req(zoryx_url=url))
    text = (logs / "report.html").read_text(encoding="utf-8")
    link = url if url and url.startswith("http") else None
    assert text == expected_badge(SUITE_NAME, link, COUNTS, RATE)
    out = next(iter(junitparser.JUnitXml.fromfile(str(logs / "xunit.xml"))))
    failure = next(c for c in out if c.name == "002_commonVerify").result[0]
    assert failure.text == " Please see the result link to view the log: " + ("None" if url is None else url)


# --- replacement and failure ------------------------------------------------------------------------

def test_a_second_request_replaces_every_file_whole(tmp_path):
    log = tmp_path / "run.log"
    log.write_text("x")
    runner = KivRunner(str(tmp_path), "task.log")
    runner.start_server()
    try:
        p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{runner.port}/RPC2", allow_none=True)
        play(lambda name, *a: getattr(p, name)(*a), str(log), finish=False)
        p.generate_xml_reports(req())
        p.generate_xunit(req())
        first = {n: (tmp_path / n).read_text() for n in ("ResultsDetails.xml", "ResultsSummary.xml", "xunit.xml")}
        p.start_testscript(req(logfilepath=str(log), taskid="late"))
        p.start_testcase(req(tcid="late-case", logfilepath=str(log), name="late case"))
        p.stop_testcase(req(result={"value": "failed"}))
        p.stop_testscript(req())
        p.generate_xml_reports(req())
        p.generate_xunit(req())
        second = {n: (tmp_path / n).read_text() for n in first}
        assert "late case" in second["ResultsDetails.xml"] and "late case" not in first["ResultsDetails.xml"]
        assert second["ResultsDetails.xml"] == p.generate_resultsdetails(req())
        assert "003_late" in second["xunit.xml"]
        for text in second.values():
            ET.fromstring(text.encode("utf-8"))
        assert sorted(os.listdir(tmp_path)) == ["ResultsDetails.xml", "ResultsSummary.xml", "report.html",
                                                 "run.log", "task.log", "xunit.xml"]
    finally:
        runner.terminate_server()


def test_a_missing_log_directory_fails_the_request_and_leaves_nothing(tmp_path):
    logs = tmp_path / "logs"
    runner = KivRunner(str(logs), "task.log")
    runner.start_server()
    try:
        p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{runner.port}/RPC2", allow_none=True)
        p.register_client("h", "1", "none", "0")
        for name in os.listdir(logs):
            os.remove(logs / name)
        logs.rmdir()
        for method in ("generate_xml_reports", "generate_xunit"):
            with pytest.raises(xmlrpc.client.Fault) as got:
                getattr(p, method)(req())
            assert got.value.faultCode == 1
            assert got.value.faultString.startswith("<class 'FileNotFoundError'>:[Errno 2] No such file or directory")
        assert not logs.exists()
        assert p.test_connection() is True  # the server is still up
    finally:
        runner.terminate_server()


# --- in-process: the interpreter's own tree, values no peer can send ----------------------------------

@pytest.fixture
def played(tmp_path):
    """A server object used in-process that has played the whole run of `play` (which registers its
    client) on the log file "run.log"."""
    log = tmp_path / "run.log"
    log.write_text("x")
    r = KivRunner(str(tmp_path), "task.log")
    play(lambda name, *a: getattr(r, name)(*a), str(log))
    yield r
    r.terminate_server()


def test_details_bytes_equal_the_interpreters_printing_of_the_element_tree(played, tmp_path):
    played.generate_xml_reports(req())
    tree = played.generate_resultsdetails_dom(1)
    assert isinstance(tree, ET.Element) and tree.tag == "kivreport"
    assert played._kivreport.get_dom() is tree
    expected = xml.dom.minidom.parseString(ET.tostring(tree)).toprettyxml(indent="  ")
    assert (tmp_path / "ResultsDetails.xml").read_text(encoding="utf-8") == expected
    assert played.generate_resultsdetails(None) == expected
    assert played.generate_resultssummary() == (tmp_path / "ResultsSummary.xml").read_text(encoding="utf-8")


def test_summary_of_a_filled_init_info(played, tmp_path):
    suite = played._kivreport.testsuite
    suite.initinfo.set_args(image="img<1>", testbed="tb", release="r1", host="node1")
    suite.initinfo.set_args(host="node2")
    suite.initinfo.brix.path = "/brix & co"
    played.generate_xml_reports(req())
    text = (tmp_path / "ResultsSummary.xml").read_text(encoding="utf-8")
    assert reprinted(text) == text
    root = ET.fromstring(text)
    assert root.get("brixTreePath") == "/brix & co"
    assert [(c.tag, c.text) for c in root if c.tag in ("image", "testbed", "release", "host")] == \
        [("image", "img<1>"), ("testbed", "tb"), ("release", "r1"), ("host", "node1"), ("host", "node2")]
    assert root[-1].tag == "host" and root[-3].tag == "debugProfile"


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


def test_bad_values_in_the_tree_still_give_whole_valid_files(played, tmp_path):
    suite = played._kivreport.testsuite
    script = suite.jobrun.testscripts[0]
    cases = script.testcases
    cases[0].initinfo.name = "ctl\x01\x1b name\ufffe <&>"
    cases[1].initinfo.name = None
    cases[2].initinfo.name = 12.5
    cases[3].initinfo.name = Unprintable()
    cases[4].extra = {"module": 7}
    cases[5].result.value = None
    cases[6].initinfo.name = "x" * 200_000
    suite.initinfo.name = "suite\x02"
    suite.initinfo.image = 3
    suite.archivefile = None
    played.generate_xml_reports(req())
    played.generate_xunit(req(zoryx_url="http://ci/\x01?a=<b>"))
    for name in ("ResultsDetails.xml", "ResultsSummary.xml", "xunit.xml"):
        ET.parse(tmp_path / name)
    raw = (tmp_path / "xunit.xml").read_bytes()
    SCHEMA.assertValid(lxml_etree.fromstring(raw))
    names = [c.name for c in next(iter(junitparser.JUnitXml.fromfile(str(tmp_path / "xunit.xml"))))]
    assert names[2] == "003_ctl\ufffd\ufffd name\ufffd <&>"
    assert names[3:5] == ["004_", "005_12.5"]
    assert names[8] == "009_" + "x" * 200_000
    summary = ET.parse(tmp_path / "ResultsSummary.xml").getroot()
    assert (summary.find("jobName").text, summary.find("image").text, summary.get("archiveFilename")) == \
        ("suite\ufffd", "3", "")
    page = (tmp_path / "report.html").read_text(encoding="utf-8")
    assert '<a href="http://ci/\ufffd?a=&lt;b&gt;">suite\ufffd</a> (P: ' in page


def test_a_step_chain_at_the_depth_cap_is_written(tmp_path):
    from tavrin.kivreport.testscript.teststage import MAX_STEP_DEPTH
    log = tmp_path / "run.log"
    log.write_text("x")
    r = KivRunner(str(tmp_path), "task.log")
    try:
        r.register_client("h", "1", "none", "0")
        r.start_testsuite(req(name="deep", submitter="s", user="u", archivefile=""))
        r.start_jobrun(req())
        r.start_testscript(req(logfilepath=str(log), taskid="t"))
        r.start_testcase(req(tcid="tc", logfilepath=str(log)))
        r.start_testsegment(req(sectionid="setup", logfilepath=str(log)))
        for i in range(MAX_STEP_DEPTH):
            r.start_teststage(req(id=f"s{i}", index="1", logfilepath=str(log), name="n", continue_=True))
        r.generate_xml_reports(req())
        r.generate_xunit(req())
        root = tree_of((tmp_path / "ResultsDetails.xml").read_text(encoding="utf-8"))
        assert len(root.findall(".//step")) == MAX_STEP_DEPTH
        SCHEMA.assertValid(lxml_etree.parse(str(tmp_path / "xunit.xml")))
    finally:
        r.terminate_server()


def test_without_junit_xml_only_generate_xunit_fails(played, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "junit_xml", None)  # an import of it now fails
    with pytest.raises(NameError, match="junit_xml"):
        played.generate_xunit(req())
    assert not (tmp_path / "xunit.xml").exists() and not (tmp_path / "report.html").exists()
    played.generate_xml_reports(req())
    assert (tmp_path / "ResultsDetails.xml").exists()
