"""The section lifecycle with several real client processes around one real server process: two
processes reporting into one script at once, and processes killed in the middle of their contexts
whose contexts are then closed by stop_open_contexts. The tree is read back from inside the server
process, so what is checked is what the server holds."""
import json
import logging
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

from tavrin.kivreport.client import KivClient

DUMP_HOST = "__dump_tree__"

# A client process steered line by line from the test: it registers as a child of the given parent
# client, prints its pid, then runs each batch of calls it reads ([[method, keywords], ...]) without
# waiting in between, and answers with one line of outcomes. "kivclient" speaks through KivClient,
# "proxy" through the interpreter's ServerProxy with the identity keys added by hand.
CHILD = r"""
import json, os, socket, sys, xmlrpc.client
port, phost, ppid, kind = sys.argv[1:5]
if kind == "kivclient":
    from tavrin.kivreport.client import KivClient
    client = KivClient(port=port, servername="127.0.0.1", ppid=ppid, phost=phost)
    client.connect()
    call = lambda name, kw: getattr(client, name)(**kw)
    pid = client._pid
else:
    proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%s/RPC2" % port, allow_none=True)
    host, pid = socket.gethostname(), str(os.getpid())
    proxy.register_client(host, pid, phost, ppid)
    call = lambda name, kw: getattr(proxy, name)(dict(kw, clienthost=host, pid=pid))
print(pid, flush=True)
for line in sys.stdin:
    out = []
    for name, kw in json.loads(line):
        try:
            out.append(["ok", call(name, kw)])
        except xmlrpc.client.Fault as f:
            out.append(["fault", f.faultCode, f.faultString])
    print(json.dumps(out), flush=True)
"""


class Child:
    """A client process of the run, a child client of `parent` (a KivClient)."""

    def __init__(self, port, parent, kind):
        self.kind = kind
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, str(port), parent._hostname, parent._pid, kind],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.pid = self.proc.stdout.readline().strip()
        assert self.pid, f"the {kind} child did not register"

    def send(self, calls):
        self.proc.stdin.write(json.dumps([[name, kw] for name, kw in calls]) + "\n")
        self.proc.stdin.flush()

    def outcomes(self):
        return json.loads(self.proc.stdout.readline())

    def run(self, calls):
        """Runs `calls` and asserts that each was accepted."""
        self.send(calls)
        got = self.outcomes()
        assert got == [["ok", None]] * len(calls), got

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)


class TreeDump(logging.Handler):
    """Inside the forked server process (which inherits it), writes the report tree to `path` when
    the call trace shows a request of the client DUMP_HOST: such a request names an unknown client,
    so it is refused before it changes anything."""

    def __init__(self, runner, path):
        super().__init__()
        self.runner, self.path = runner, path

    def emit(self, record):
        if DUMP_HOST not in record.getMessage():
            return
        tree = self.runner._kivreport.generate_dom()
        ET.ElementTree(tree).write(f"{self.path}.tmp")
        os.replace(f"{self.path}.tmp", self.path)


@pytest.fixture
def run(runner, tmp_path):
    """The server process with a root client in this process; `run.tree()` gives the report tree the
    server holds now, `run.child(kind)` starts a client process under the root client."""
    path = tmp_path / "tree.xml"
    dump = TreeDump(runner, str(path))
    logger = logging.getLogger("tavrin.kivreport")
    logger.addHandler(dump)
    children = []
    try:
        runner.start_server()
        proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{runner.port}/RPC2", allow_none=True)

        class Run:
            port = runner.port
            root = KivClient(port=runner.port, servername="127.0.0.1", ppid="1")
            log = tmp_path / "task.log"

            @staticmethod
            def tree():
                path.unlink(missing_ok=True)
                with pytest.raises(xmlrpc.client.Fault) as got:
                    proxy.stop_testsuite({"clienthost": DUMP_HOST, "pid": "0"})
                assert got.value.faultCode == 108
                root = ET.parse(path).getroot()
                for e in root.iter():
                    e.tag = e.tag.rpartition("}")[2]
                return root

            @staticmethod
            def child(kind):
                c = Child(runner.port, Run.root, kind)
                children.append(c)
                return c

        Run.root.connect()
        yield Run
    finally:
        for c in children:
            c.close()
        logger.removeHandler(dump)


def step(i, log, **kw):
    return ("start_teststage", dict(id=str(i), index=str(i), logfilepath=log, name=f"s{i}", continue_=True, **kw))


def stopped(e):
    """Whether element `e` has a run time: most kinds get one only from their stop (their stop time
    may be the one taken when they were made)."""
    return e.find("runtime") is not None and bool(e.findtext("runtime"))


def script_of(jobrun, taskid):
    return [s for s in jobrun.findall("testscript") if s.findtext("initinfo/taskid") == taskid]


def by_text(parent, tag, child, text):
    """The child elements of `parent` tagged `tag` whose `child` element holds `text`."""
    return [e for e in parent.findall(tag) if e.findtext(child) == text]


def test_two_processes_report_sections_of_one_subtest_at_once(run, tmp_path):
    log = str(tmp_path / "run.log")
    with open(log, "w") as f:
        f.write("x" * 100)
    r = run.root
    r.start_testsuite(name="job1", submitter="s", user="u", archivefile="a")
    r.start_jobrun()
    r.start_testscript(logfilepath=log)
    r.start_testcase(tcid="tc1", logfilepath=log)
    r.start_subtest(subtcid="st1", logfilepath=log)
    # One child speaks through KivClient, the other through the interpreter's client.
    kids = {"section1": run.child("kivclient"), "section2": run.child("proxy")}
    for sid, kid in kids.items():
        kid.run([("start_testsegment", dict(sectionid=sid, logfilepath=log))])
    # Both sections are open at once under the subtest that both processes inherit.
    subtest = run.tree().find("testsuite/jobrun/testscript/testcase/subtest")
    open_now = subtest.findall("section")
    assert [s.findtext("name") for s in open_now] == ["section1", "section2"]
    assert not any(stopped(s) for s in open_now)
    # Each process now sends its steps without waiting for the other: their requests interleave.
    n = 30
    for sid, kid in kids.items():
        calls = []
        for i in range(n):
            calls += [step(i, log), step(f"{i}.1", log), ("stop_teststage", {"result": {"value": f"v{sid}"}}),
                      ("stop_teststage", {})]
        calls += [("start_kivhandler", {"name": f"k-{sid}"}), ("stop_kivhandler", {}),
                  ("stop_testsegment", {"result": {"value": "Passed"}})]
        kid.send(calls)
    for kid in kids.values():
        assert kid.outcomes() == [["ok", None]] * (4 * n + 3)
    assert r.get_stack_size() == 5  # the owner's contexts, untouched
    r.stop_subtest(result={"value": "passed"})
    r.stop_testcase(result={"value": "passed"})
    subtest = run.tree().find("testsuite/jobrun/testscript/testcase/subtest")
    for sid in kids:
        [section] = by_text(subtest, "section", "name", sid)
        assert stopped(section) and section.findtext("result") == "passed"
        assert [k.findtext("name") for k in section.findall("kivhandler")] == [f"k-{sid}"]
        steps = section.findall("step")
        # Each process's steps went into its own section only, in its own order, nested as sent.
        assert [s.findtext("id") for s in steps] == [str(i) for i in range(n)]
        for s in steps:
            [inner] = s.findall("step")
            assert inner.findtext("id") == s.findtext("id") + ".1"
            assert inner.findtext("result") == f"v{sid}" and stopped(inner)
            assert stopped(s)
    assert len(subtest.findall("section")) == 2
    # The subtest and the test case count; the sections and steps do not.
    summary = run.tree().find("testsuite/jobrun/testscript/summary")
    assert (summary.findtext("pass"), summary.findtext("total")) == ("2", "2")


# Stacks that a killed process leaves behind, each as: the start requests that built it below its
# test script; what the forced closing must leave on each element, as (path from the test script,
# result, or None for a kind that keeps none); how often each stop request must be entered; and how
# many errored results the script's summary counts (test cases, subtests and common sections count).
SHAPES = {
    "steps in a section of a subtest": (
        [("start_testcase", {"tcid": "tc"}), ("start_subtest", {"subtcid": "st"}),
         ("start_testsegment", {"sectionid": "sec"}), "step 1", "step 2"],
        [("testcase", "errored"), ("testcase/subtest", "errored"), ("testcase/subtest/section", "errored"),
         ("testcase/subtest/section/step", "errored"), ("testcase/subtest/section/step/step", "errored")],
        {"stop_testscript": 1, "stop_testcase": 1, "stop_subtest": 1, "stop_testsegment": 1,
         "stop_teststage": 2}, 2),
    "a step in a common subsection": (
        [("start_commonsetup", {}), ("start_commonsubsegment", {"name": "cs"}), "step 1"],
        [("commonSetup", "errored"), ("commonSetup/subSection", "errored"),
         ("commonSetup/subSection/step", "errored")],
        {"stop_testscript": 1, "stop_commonsetup": 1, "stop_testsegment": 1, "stop_commonsubsegment": 1,
         "stop_teststage": 1}, 1),
    "a handler element in a set-up section": (
        [("start_testcase", {"tcid": "tc"}), ("start_testsegment", {"sectionid": "setup"}),
         ("start_kivhandler", {"name": "k"})],
        [("testcase", "errored"), ("testcase/setup", "errored"), ("testcase/setup/kivhandler", None)],
        {"stop_testscript": 1, "stop_testcase": 1, "stop_testsegment": 1, "stop_kivhandler": 1}, 1),
    "a handler section of a test case": (
        [("start_testcase", {"tcid": "tc"}), ("start_posttestcasehandler", {"name": "post"})],
        [("testcase", "errored"), ("testcase/posttestcaseHandler", None)],
        {"stop_testscript": 1, "stop_testcase": 1, "stop_posttestcasehandler": 1,
         "_stop_infrahandlersection": 1}, 1),
    "a handler section of a test script": (
        [("start_pretesthandler", {"name": "pre"})],
        [("pretestHandler", None)],
        {"stop_testscript": 1, "stop_pretesthandler": 1, "_stop_infrahandlersection": 1}, 0),
}


def entered(text):
    """How often each request was entered, by the call trace."""
    counts = {}
    for line in text.splitlines():
        if "############### Entering " in line:
            name = line.split("Entering ")[1].split()[0]
            counts[name] = counts.get(name, 0) + 1
    return counts


@pytest.mark.parametrize("closer", ["kivclient", "proxy"])
def test_killed_processes_are_closed_by_stop_open_contexts(run, tmp_path, closer):
    log = str(tmp_path / "run.log")
    with open(log, "w") as f:
        f.write("0123456789")
    r = run.root
    r.start_testsuite(name="job1", submitter="s", user="u", archivefile="a")
    r.start_jobrun()
    kids = {}
    for i, (shape, (starts, *_)) in enumerate(SHAPES.items()):
        kid = run.child("kivclient" if i % 2 else "proxy")
        calls = [("start_testscript", {"logfilepath": log, "taskid": shape})]
        for s in starts:
            if isinstance(s, str):
                calls.append(step(s.split()[1], log))
            else:
                calls.append((s[0], dict(s[1], logfilepath=log)))
        kid.run(calls)
        kids[shape] = kid
    with open(log, "a") as f:
        f.write("more")
    opened = run.tree().find("testsuite/jobrun")
    for kid in kids.values():
        kid.kill()
    before = run.log.read_text()
    if closer == "kivclient":
        r.stop_open_contexts()
    else:
        proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{run.port}/RPC2", allow_none=True)
        assert proxy.stop_open_contexts({"clienthost": r._hostname, "pid": r._pid}) is None
    trace = run.log.read_text()[len(before):]
    assert "ERROR" not in trace and "Could not" not in trace
    # Every context was stopped by its own stop request, once.
    want = {}
    for _, _, stops, _ in SHAPES.values():
        for name, n in stops.items():
            want[name] = want.get(name, 0) + n
    got = entered(trace)
    assert {k: got.get(k, 0) for k in want} == want
    assert "stop_jobrun" not in got and "stop_testsuite" not in got
    assert r.get_stack_size() == 2  # the owner's suite and job run stay open
    jobrun = run.tree().find("testsuite/jobrun")
    for shape, (_, expect, _, errored) in SHAPES.items():
        [script] = script_of(jobrun, shape)
        [was] = script_of(opened, shape)
        assert stopped(script) and not stopped(was), shape
        # Each errored result is counted once, however the closing reached it.
        assert (script.findtext("summary/error"), script.findtext("summary/total")) == (str(errored),) * 2, shape
        for path, result in expect:
            [e] = script.findall(path)
            [e0] = was.findall(path)
            # Handler elements, handler sections and common subsections have a run time from the
            # start; the others get theirs from their stop.
            assert stopped(e), (shape, path)
            if e.tag not in ("kivhandler", "subSection") and not e.tag.endswith("Handler"):
                assert not stopped(e0), (shape, path)
            if result is None:
                assert e.find("result") is None, (shape, path)
            else:
                assert (e.findtext("result"), e.find("result").get("mode")) == (result, "auto"), (shape, path)
            logfile = e.find("logfile")
            if logfile is None:
                logfile = e.find("initinfo/logfile")
            if logfile is not None and logfile.text:
                # The slice was closed by the stop: it holds what was written after the start.
                assert (logfile.get("begin"), logfile.get("size")) == ("10", "4"), (shape, path)
    # The closed clients' stacks are empty; closing again stops and counts nothing more.
    before = run.log.read_text()
    r.stop_open_contexts()
    assert not {k for k in entered(run.log.read_text()[len(before):]) if k.startswith("stop_")}
    total = str(sum(shape[3] for shape in SHAPES.values()))
    suite = run.tree().find("testsuite/summary")
    assert (suite.findtext("error"), suite.findtext("total")) == (total, total)


@pytest.mark.parametrize("call, kw, holder, tag", [
    ("start_testcase", {"tcid": "tc2"}, "testscript", "testcase"),
    ("start_subtest", {"subtcid": "st2"}, "testscript/testcase", "subtest"),
])
def test_a_log_file_that_cannot_be_read_fails_the_start_and_leaves_nothing(run, tmp_path, call, kw, holder, tag):
    log = str(tmp_path / "run.log")
    with open(log, "w") as f:
        f.write("abc")
    r = run.root
    r.start_testsuite(name="job1", submitter="s", user="u", archivefile="a")
    r.start_jobrun()
    r.start_testscript(logfilepath=log)
    r.start_testcase(tcid="tc1", logfilepath=log)
    if tag == "testcase":
        r.stop_testcase()
    depth = r.get_stack_size()
    kid = run.child("proxy")
    missing = str(tmp_path / "gone" / "run.log")
    before = run.log.read_text()
    kid.send([(call, dict(kw, logfilepath=missing))])
    [[outcome, code, text]] = kid.outcomes()
    assert (outcome, code) == ("fault", 1)
    assert text == f"<class 'FileNotFoundError'>:[Errno 2] No such file or directory: '{missing}'"
    assert missing in run.log.read_text()[len(before):]  # the failure is in the task log
    tree = run.tree().find("testsuite/jobrun/" + holder)
    assert len(tree.findall(tag)) == (1 if tag == "testcase" else 0)
    assert r.get_stack_size() == depth
    # Nothing half-made stands in the way of a retry with the same id.
    kid.run([(call, dict(kw, logfilepath=log))])
    made = run.tree().find("testsuite/jobrun/" + holder).findall(tag)
    assert len(made) == (2 if tag == "testcase" else 1)
    assert made[-1].findtext("initinfo/logfile") == "run.log" and made[-1].find("initinfo/logfile").get("begin") == "3"
