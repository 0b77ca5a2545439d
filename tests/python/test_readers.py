"""Every reader of the report tree leaves it as it found it: each report writer and each query, run over
a tree that holds lists, dictionaries and nested containers in every field that a writer or a query
reads, and the tree compared field by field with a snapshot of plain values taken before."""
import copy
import datetime
import math
import pickle
import subprocess
import sys
import xml.etree.ElementTree as ET
from collections.abc import Mapping, Sequence

import markupsafe
import pytest

from tavrin.kivreport import _package
from tavrin.kivreport.logview import logviewbuilder
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
from tavrin.kivreport.kivrunner import KivRunner
from kivcalls import ME, SUITE, assign, req, step

IN_SCRIPT = {"clienthost": "h", "pid": "2"}
T0 = datetime.datetime(2024, 3, 5, 14, 7, 9, 123456)

# Field names that a snapshot reads on every element beside its children: what requests set, what
# the writers and queries read, and what the tree below fills.
NAMES = (
    "tag", "attrs", "children", "name", "description", "tcid", "subtcid", "sectionid", "id", "index", "taskid",
    "continue_", "result", "value", "mode", "runtime", "starttime", "stoptime", "logfile", "initinfo", "runinfo",
    "summary", "jobrun", "testscripts", "testcases", "sections", "subtests", "teststages", "commonsubsegments",
    "setup", "test", "cleanup", "checkpoints", "xref", "extra", "vanta", "vantaextra", "attributes", "dnsname",
    "brix", "params", "testbed", "release", "image", "script", "path", "version", "pargs", "swversion",
    "hwversion", "fwversion", "tstversion", "submitter", "user", "archivefile", "jobid", "file", "line",
    "userfields", "errors", "pauses", "diags", "comments", "items", "abort", "variance", "passed", "passx",
    "failed", "errored", "aborted", "blocked", "skipped", "unknown", "never_ran", "weight", "kivhandlers",
    "pause", "report", "max", "errwatch", "clean", "uniquesuites", "uniquetid", "rerun", "sort", "filepath",
)


def snapshot(root):
    """Every element reachable from `root` with every field it has, as {path: plain value}: an element
    as its class, a list, tuple or dictionary as its length or keys and each item under its own path, an
    element or container met again as the path where it was first met."""
    out, first = {}, {}

    def snap(v, path):
        if isinstance(v, (KivReportElement, Mapping, list)) or (
                isinstance(v, Sequence) and not isinstance(v, (str, bytes, tuple))):
            if id(v) in first:
                out[path] = ("again", first[id(v)][0])
                return
            first[id(v)] = (path, v)  # held, so that no other object takes its id
        if isinstance(v, KivReportElement):
            out[path] = ("element", type(v).__name__)
            for name in dict.fromkeys(list(v.get_children() or []) + list(NAMES)):
                try:
                    value = getattr(v, name)
                except AttributeError:
                    continue
                if not callable(value) or isinstance(value, KivReportElement):
                    snap(value, f"{path}.{name}")
        elif isinstance(v, Mapping):
            out[path] = ("dict", list(v))
            for k, x in v.items():
                snap(x, f"{path}[{k!r}]")
        elif isinstance(v, Sequence) and not isinstance(v, (str, bytes)):
            out[path] = ("tuple" if isinstance(v, tuple) else "list", len(v))
            for i, x in enumerate(v):
                snap(x, f"{path}[{i}]")
        elif isinstance(v, float) and math.isnan(v):
            out[path] = ("nan",)
        elif isinstance(v, (str, bytes, int, float, type(None), datetime.datetime, datetime.timedelta)):
            out[path] = (type(v).__name__, v)
        else:
            out[path] = (type(v).__name__, repr(v))

    snap(root, "suite")
    return out


def nested(tag):
    """A fresh value of lists, dictionaries and tuples nested inside each other, all holding texts."""
    return [f"{tag}-1", {"k": [f"{tag}-2", {"deep": (f"{tag}-3", [f"{tag}-4"])}], "e": {}, "n": 7}, [], [[tag]]]


def nested_dict(tag):
    return {"value": "passed", "n": [7, {"x": [tag, (8, "t")]}], "m": {"y": [[]]}}


def build(r, log):
    """A run of one test script (a common setup with a subsection and a step; two test cases with
    sections, nested steps, subtests, checkpoints and run-info; a common cleanup), left at the suite,
    with containers set into the fields that the writers and queries read."""
    r.start_testsuite(dict(SUITE))
    suite = r._kivreport.testsuite
    suite.initinfo.set_args(testbed="bed", release="r1", image="img", params={"cli": "-x"})
    suite.initinfo.brix.set_args(version="b9")
    suite.vanta.set_args(dnsname="", attributes=[{"name": "team", "value": "red"}, {"name": "rig", "value": "7"}])
    r.start_jobrun(req())
    r.start_testscript(req(logfilepath=log, taskid="T-1"))
    script = suite.jobrun.testscripts[0]
    assign(script.initinfo.script, name="scr", path="/s/scr.py", version="7")
    r.start_commonsetup(req(logfilepath=log))
    r.start_commonsubsegment(req(name="connect", logfilepath=log))
    r.start_teststage(step(1, logfilepath=log))
    r.stop_teststage(req(result={"value": "passed"}))
    r.stop_commonsubsegment(req(result={"value": "passed"}))
    r.stop_commonsetup(req(result={"value": "passed"}))
    for n, tcid in enumerate(("tc1", "tc2")):
        r.start_testcase(req(tcid=tcid, logfilepath=log, description=f"case {n}", extra={"module": "m"}))
        tc = script.testcases[n]
        tc.initinfo.set_args(swversion="sw", hwversion="hw", fwversion="fw", tstversion="tst", pargs="-p")
        tc.initinfo.description = nested("description")
        r.start_subtest(req(subtcid="sub", logfilepath=log, id={"variance": "x"}))
        r.stop_subtest(req(result={"value": "failed"}))
        r.start_testsegment(req(sectionid="setup", logfilepath=log))
        r.start_teststage(step(1, logfilepath=log))
        r.start_teststage(step(2, logfilepath=log))
        r.stop_teststage(req(result={"value": "passed"}))
        r.stop_teststage(req(result={"value": "failed"}))
        r.stop_testsegment(req(result={"value": "passx"}))
        r.stop_testcase(req(result={"value": "failed" if n else "passed"}))
    r.start_commoncleanup(req(logfilepath=log))
    r.stop_commoncleanup(req())
    r.stop_testscript(req())
    r.stop_jobrun(req())

    for tc in script.testcases:
        for e in [tc, *tc.subtests, *tc.sections, *(s for sec in tc.sections for s in sec.teststages)]:
            e.runinfo.set_args(diag=f"diag of {e.name}", comment="c", error="e",
                               userField={"name": "u", "value": "v"}, pause={"condition": "c", "pausefile": "p"})
            e.runtime = nested("runtime")
            e.extra = nested_dict("extra")
            if e is not tc:  # a test case's result stays a text, which the rerun information upper-cases
                e.result.value = nested_dict("result")
    tc1 = script.testcases[1]
    tc1.sections[0].set_args(checkpoint={"name": "cp"})
    tc1.sections[0].checkpoints[0].extra = nested("checkpoint")
    tc1.initinfo.xref.file = nested("xref")
    tc1.initinfo.xref.line = nested_dict("line")
    tc1.set_vantaextra(owner="me", result="custom")
    tc1.vantaextra["more"] = nested_dict("vantaextra")
    tc1.initinfo.swversion = nested("swversion")
    tc1.initinfo.hwversion = nested_dict("hwversion")
    script.runtime = nested("script runtime")
    script.initinfo.pargs = nested("pargs")
    script.extra = nested_dict("script")
    suite.jobrun.runtime = nested("jobrun runtime")
    suite.initinfo.params = nested_dict("params")
    suite.summary.extra = nested("summary")
    suite.vanta.attributes.append({"name": "shared", "value": nested("attribute")})
    suite.extra = nested_dict("suite")
    common = script.commonSetup[0]
    common.commonsubsegments[0].extra = nested_dict("subsection")
    common.commonsubsegments[0].teststages[0].runtime = nested("step")
    # A second client whose context is the test script, for the queries that look in the current script.
    r.register_client(IN_SCRIPT["clienthost"], IN_SCRIPT["pid"], SUITE["clienthost"], SUITE["pid"])
    r._push_context(script, IN_SCRIPT["clienthost"], IN_SCRIPT["pid"])
    return suite


# What stays as the run set it when every other value of the tree becomes a container: what finds a
# test (ids, the suite's counts) and the run's stop time, without which the readers stop at the first
# thing they read.
KEPT = {"tag", "tcid", "subtcid", "taskid", "stoptime", "aborted", "passed", "passx", "blocked", "skipped",
        "errored", "failed", "unknown", "never_ran", "weight"}


def containers_everywhere(root):
    """Sets a container in place of every text, number, time and none of the tree outside `KEPT`, and of
    every entry of an element's attributes; gives how many it set."""
    seen, todo, count = set(), [root], 0
    while todo:
        e = todo.pop()
        if id(e) in seen:
            continue
        seen.add(id(e))
        for name in dict.fromkeys(list(e.get_children() or []) + list(NAMES)):
            try:
                v = getattr(e, name)
            except AttributeError:
                continue
            if isinstance(v, KivReportElement):
                todo.append(v)
            elif isinstance(v, Sequence) and not isinstance(v, (str, bytes, tuple)):
                todo.extend(x for x in v if isinstance(x, KivReportElement))
            elif name not in KEPT and (v is None or isinstance(v, (str, int, datetime.datetime, datetime.timedelta))):
                try:
                    setattr(e, name, nested(name))
                except AttributeError:  # a property that only reads
                    continue
                count += 1
        attrs = getattr(e, "attrs", None)
        if isinstance(attrs, Mapping):
            for k in list(attrs):
                attrs[k] = nested_dict(k)
                count += 1
    return count


def make_tree(folder, everywhere):
    """A server object in `folder` with the one registered client ME, and its suite built by `build`."""
    folder.mkdir()
    log = str(folder / "run.log")
    with open(log, "w") as f:
        f.write("the run's log\n")
    r = KivRunner(str(folder), "task.log")
    r.register_client(ME["clienthost"], ME["pid"], "none", "0")
    suite = build(r, log)
    if everywhere:
        assert containers_everywhere(suite) > 400
    return r, suite


def first_section(suite):
    return suite.jobrun.testscripts[0].testcases[1].sections[0]


def copied(e):
    """What a Python caller reads of an element's container fields: copies, pickles, comparisons, texts."""
    return [copy.copy(e.runtime), copy.deepcopy(e.extra), pickle.dumps(e.result.value), list(e.runtime),
            dict(e.extra), e.runtime == nested("runtime"), e.extra == {}, repr(e.runtime),
            str(e.extra), [v for v in e.extra.values()], e.runtime.index([]), e.runtime.count([["runtime"]])]


# Every reader of the tree: the report writers, in-process and as requests, and the queries. Each takes
# the server object, the suite and the test's folder.
READERS = {
    "detailed and summary XML files": lambda r, suite, d: r.generate_xml_reports(req()),
    "detailed XML text": lambda r, suite, d: r.generate_resultsdetails(None),
    "detailed XML document": lambda r, suite, d: r.generate_resultsdetails_dom(1),
    "summary XML text": lambda r, suite, d: r.generate_resultssummary(),
    "element XML, pretty": lambda r, suite, d: _package._pretty_xml(suite),
    "element XML, compact": lambda r, suite, d: _package._compact_xml(suite),
    "element XML, element tree": lambda r, suite, d: suite.generate_dom(ET.Element("holder")),
    "element texts": lambda r, suite, d: [repr(suite), repr(first_section(suite)), str(first_section(suite))],
    "field values copied, pickled and compared": lambda r, suite, d: copied(first_section(suite)),
    "JUnit and report.html": lambda r, suite, d: r.generate_xunit(req(zoryx_url="https://ci.example/run?id=7")),
    "log view": lambda r, suite, d: logviewbuilder.generate_html(suite),
    "log view request": lambda r, suite, d: r.generate_html_logs(req(file=str(d / "logs.html"))),
    "script report": lambda r, suite, d: r.generate_script_report(req()),
    "diagnostics report": lambda r, suite, d: r.generate_diagnostics_report(req()),
    "test-management results file": lambda r, suite, d: r.generate_vanta_report(req()),
    "test-management records": lambda r, suite, d: r.generate_vanta_results(),
    "test-management record of a test": lambda r, suite, d: r.get_vanta_resultrecord(
        suite.jobrun.testscripts[0].testcases[1]),
    "get_summary of the suite": lambda r, suite, d: r.get_summary(req()),
    "get_summary": lambda r, suite, d: r.get_summary(req(IN_SCRIPT)),
    "get_summary_detail": lambda r, suite, d: r.get_summary_detail(req(IN_SCRIPT)),
    "get_summary_test": lambda r, suite, d: r.get_summary_test(req()),
    "get_results": lambda r, suite, d: r.get_results(req()),
    "get_rerun_info": lambda r, suite, d: r.get_rerun_info(req()),
    "get_tc_result": lambda r, suite, d: r.get_tc_result(req(IN_SCRIPT, tcid="tc2")),
    "get_subtc_result": lambda r, suite, d: r.get_subtc_result(req(IN_SCRIPT, subtcid="sub")),
    "get_testsuite_info": lambda r, suite, d: r.get_testsuite_info({}),
    "log_file_contains": lambda r, suite, d: r.log_file_contains({"msg": "not in the log"}),
    "get_stack_size": lambda r, suite, d: r.get_stack_size(req()),
    "print_client_tree": lambda r, suite, d: r.print_client_tree(req()),
    "the parent test script of a section": lambda r, suite, d: r._find_parent_testscript(first_section(suite)),
    "the summary information of a test case": lambda r, suite, d: r._summary_information(
        suite.jobrun.testscripts[0].testcases[1]),
}


@pytest.mark.parametrize("everywhere", [False, True], ids=["containers beside the run's values",
                                                        "containers in place of every value"])
def test_every_reader_leaves_the_tree_as_it_was(tmp_path, clock, everywhere):
    clock(T0)
    runners, changed, failed, spoilt = [], {}, {}, True
    try:
        for reader, read in READERS.items():
            if spoilt:
                runners.append(make_tree(tmp_path / f"run{len(runners)}", everywhere))
                r, suite = runners[-1]
                before = snapshot(suite)
            try:
                read(r, suite, tmp_path)
            except Exception as e:
                # A value that a reader cannot show may end it (the rerun information upper-cases a test
                # case's result); the tree is still as it was. Beside the run's values, every reader gets
                # to the end.
                if not everywhere:
                    raise
                failed[reader] = type(e).__name__
            after = snapshot(suite)
            spoilt = after != before
            if spoilt:  # named with what it changed, and the next reader gets a tree of its own
                changed[reader] = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
    finally:
        for r, _ in runners:
            r.terminate_server()
    assert {reader: paths[:5] for reader, paths in changed.items()} == {}
    # Every other reader read the whole tree of containers, so its leaving the tree as it was counts.
    assert failed == ({"get_rerun_info": "AttributeError"} if everywhere else {})


# The start of the child programs below: a run in the folder argv[1] with one test case stopped, its
# script still open.
ONE_TESTCASE = """
import os, sys
from tavrin.kivreport.kivrunner import KivRunner
from tavrin.kivreport.logview import logviewbuilder
d = sys.argv[1]
os.chdir(d)
open("l", "w").close()
me = {"clienthost": "h", "pid": "1"}
r = KivRunner(d, "task.log")
r.register_client("h", "1", "none", "0")
r.start_testsuite(dict(me, name="n", submitter="s", user="u", archivefile="a"))
r.start_jobrun(dict(me))
r.start_testscript(dict(me, logfilepath="l", taskid="T"))
r.start_testcase(dict(me, tcid="tc1", logfilepath="l"))
r.stop_testcase(dict(me))
"""


# A log view whose walk meets an element whose class loads on first use: an import hook then grows the
# list being walked (a run time of 100,001 items, the first a checkpoint), so that its items move to a
# new block and the old one goes back to the system.
GROWN_WHILE_READ = ONE_TESTCASE + """
from tavrin.kivreport.testscript.testsegment import TestSegment
how = sys.argv[2]
r.stop_testscript(dict(me))
r.stop_jobrun(dict(me))
suite = r._kivreport.testsuite
tc = suite.jobrun.testscripts[0].testcases[0]
holder = TestSegment()
holder.set_args(checkpoint={"name": "cp"})
holder.checkpoints.extend(range(100000))
tc.runtime = holder.checkpoints  # the same list: its first item's class is not loaded yet
assert "tavrin.kivreport.infra" not in sys.modules
grown = []

class Finder:
    def find_spec(self, name, path=None, target=None):
        if name == "tavrin.kivreport.infra" and not grown:
            grown.append(True)
            tc.runtime.extend(range(200000))
        return None

sys.meta_path.insert(0, Finder())
if how == "in-process":
    page = logviewbuilder.generate_html(suite)
else:
    r.generate_html_logs(dict(me, file=os.path.join(d, "logs.html")))
    page = open(os.path.join(d, "logs.html"), encoding="utf-8").read()
print(grown, len(tc.runtime), type(tc.runtime[0]).__name__, tc.runtime[1], tc.runtime[-1], "199999" in page)
"""


@pytest.mark.parametrize("how", ["in-process", "request"])
def test_the_log_view_holds_a_list_that_grows_while_it_is_read(tmp_path, how):
    out = subprocess.run([sys.executable, "-c", GROWN_WHILE_READ, str(tmp_path), how], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    # The page shows the list as it was when the walk got to each item: all of it, grown as it was read.
    assert out.stdout.split() == ["[True]", "300001", "Checkpoint", "0", "199999", "True"]


HOLDS_ITSELF = ONE_TESTCASE + """
import markupsafe
tc = r._kivreport.testsuite.jobrun.testscripts[0].testcases[0]
tc.runtime = ["ring"]
tc.runtime.append(tc.runtime)
page = logviewbuilder.generate_html(r._kivreport.testsuite)
ring = ["ring"]
ring.append(ring)
print(repr(tc.runtime), tc.runtime[1] is tc.runtime, f"<small>{markupsafe.escape(repr(ring))}</small>" in page)
"""


def test_the_log_view_shows_a_list_that_holds_itself_as_the_interpreter_writes_it(tmp_path):
    out = subprocess.run([sys.executable, "-c", HOLDS_ITSELF, str(tmp_path)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    assert out.stdout.split() == ["['ring',", "[...]]", "True", "True"]


def test_the_snapshot_reaches_every_container_that_the_tree_was_given(tmp_path):
    r, suite = make_tree(tmp_path / "run", everywhere=False)
    r.terminate_server()
    shot = snapshot(suite)
    assert snapshot(suite) == shot  # reading the tree for a snapshot changes nothing
    deepest = {v[1] for v in shot.values() if v[0] == "str" and v[1].endswith("-4")}
    assert deepest == {f"{tag}-4" for tag in ("runtime", "description", "checkpoint", "xref", "swversion",
                                               "script runtime", "pargs", "jobrun runtime", "summary", "attribute",
                                               "step")}
    in_dicts = {v[1] for path, v in shot.items() if path.endswith("['n'][1]['x'][0]")}
    assert in_dicts == {"extra", "result", "line", "hwversion", "vantaextra", "script", "params", "suite",
                        "subsection"}


# The log view of a run time nested as deep as a field takes, in threads with small stacks (the
# template engine itself needs more than the smallest stack a thread may have).
DEEP_IN_SMALL_STACKS = ONE_TESTCASE + """
import threading
suite = r._kivreport.testsuite
tc = suite.jobrun.testscripts[0].testcases[0]
v = "leaf"
for _ in range(990):
    v = [v]
tc.runtime = v

def view(out):
    try:
        logviewbuilder.generate_html(suite)
        out.append("page")
    except RecursionError:
        out.append("RecursionError")

for kib in (64, 128, 256, 16384):
    out = []
    threading.stack_size(kib * 1024)
    t = threading.Thread(target=view, args=(out,))
    t.start()
    t.join()
    print(kib, *out, flush=True)
v = tc.runtime
for _ in range(990):
    (v,) = v
print(v)
"""


def test_the_log_view_of_a_deep_value_in_a_small_stack_gives_the_page_or_a_recursion_error(tmp_path):
    out = subprocess.run([sys.executable, "-c", DEEP_IN_SMALL_STACKS, str(tmp_path)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, (out.returncode, out.stdout, out.stderr[-2000:])
    lines = out.stdout.splitlines()
    assert [line.split()[0] for line in lines[:4]] == ["64", "128", "256", "16384"]
    assert all(line.split()[1] in ("page", "RecursionError") for line in lines[:3]), lines
    assert lines[3].split()[1] == "page", lines  # a roomy stack reads the value whole
    assert lines[4] == "leaf"  # and the value is whole afterwards
