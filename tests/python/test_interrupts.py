"""An interrupt is never swallowed: wherever the binding layer catches a Python error and goes on, an
interrupt reaches an in-process caller, and in a serve loop it ends the loop once the request is over,
with one-line faults and task-log lines on the way."""
import collections.abc
import http.client
import logging
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time
import xmlrpc.client

import pytest

from elementxml import dom, not_collected
from interrupted import ended, start, wait_for, wait_until_serving
from kivcalls import ME, SUITE, proxy, req
import tavrin.halvren.vanta.utils as vanta_utils
from tavrin.kivreport import LoggingMode, _package
from tavrin.kivreport.infra import LogFile
from tavrin.kivreport.testscript.commonsubsegment import CommonSubSegment
from tavrin.kivreport.testscript.testoutcome import TestOutcome
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

not_collected(TestOutcome)


class UserInterrupt(BaseException):
    """A program's own error outside `Exception`, which passes as the interpreter's own do."""


# Every error outside `Exception`: what `except Exception` lets through, the core lets through too.
INTERRUPTS = [KeyboardInterrupt, SystemExit, GeneratorExit, UserInterrupt]


class Raised:
    """What the interrupted objects below raise: KeyboardInterrupt, unless the `interrupt` fixture
    chose another."""
    error = KeyboardInterrupt


INTERRUPTED = "interrupted here"


def interrupted(*args, **kwargs):
    raise Raised.error(INTERRUPTED)


@pytest.fixture(params=INTERRUPTS, ids=lambda e: e.__name__)
def interrupt(request, monkeypatch):
    """Each error outside `Exception` in turn, raised by every interrupted object of the test."""
    monkeypatch.setattr(Raised, "error", request.param)
    return request.param


class InterruptedId(str):
    """An id whose comparison is interrupted."""

    def __eq__(self, other):
        interrupted()

    __hash__ = str.__hash__


class InterruptedItems(collections.abc.Mapping):
    """A mapping whose items cannot be read for an interrupt."""

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        interrupted()

    def __len__(self):
        return 1

    def items(self):
        interrupted()


class InterruptedClassTest:
    """An object whose class test (is it a mapping?) is interrupted."""

    @property
    def __class__(self):
        interrupted()


def lookup_by_an_interrupted_id():
    holder = TestOutcome("tc")
    holder.add_subtest(subtcid="c0")
    holder.get_subtest(InterruptedId("c0"))


def attributes_written(value):
    def write():
        e = KivReportElement()
        e.attrs = value
        dom(e)
    return write


# The places where a Python error is caught and the core goes on (an id that does not compare is no
# match; a mapping that cannot be read or tested writes no attributes) let an interrupt through.
@pytest.mark.parametrize("call", [
    lookup_by_an_interrupted_id,
    attributes_written(InterruptedItems()),
    attributes_written(InterruptedClassTest()),
], ids=["id comparison", "mapping items", "mapping test"])
def test_an_interrupt_in_python_code_reaches_the_in_process_caller(call, interrupt):
    with pytest.raises(interrupt) as raised:
        call()
    assert raised.type is interrupt and str(raised.value) == INTERRUPTED


# A meta-path finder that holds the first import of one module at the marked point; the interrupt
# lands in the import.
HELD_IMPORT = """
import importlib.abc
class Held(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == {module!r} and not pathlib.Path(os.environ["KIV_STALL_MARK"]).exists():
            stall()
        return None
sys.meta_path.insert(0, Held())
"""

PROGRAM = "from tavrin.kivreport.kivrunner import main\nsys.exit(main())\n"

RUN = """
import tempfile
from tavrin.kivreport.kivrunner import KivRunner
d = tempfile.mkdtemp()
me = {"clienthost": "h", "pid": "1"}
r = KivRunner(d, "task.log")
r.register_client("h", "1", "none", "0")
r.start_testsuite(dict(me, name="n", submitter="s", user="u", archivefile="a"))
r.start_jobrun(dict(me))
open(os.path.join(d, "run.log"), "w").close()
r.start_testscript(dict(me, logfilepath=os.path.join(d, "run.log")))
r.stop_testscript(dict(me))
r.stop_jobrun(dict(me))
try:
    r.generate_html_logs(dict(me, file=os.path.join(d, "page.html")))
    for _ in range(100):
        time.sleep(0.01)
except KeyboardInterrupt:
    print("interrupted")
else:
    print("not interrupted")
"""


class InterruptedText:
    """A value whose text form is interrupted; its representation is fine."""

    def __str__(self):
        interrupted()

    def __repr__(self):
        return "InterruptedText()"


class InterruptedTruth:
    """A value whose truth test is interrupted."""

    def __bool__(self):
        interrupted()


class InterruptedWrites(collections.abc.MutableMapping):
    """A mapping that takes the entry `refused` with an error, and whose every other write (and every
    removal) is interrupted, unless `takes` names the key."""

    def __init__(self, takes=(), refused=None):
        self.entries, self.takes, self.refused = {}, takes, refused

    def __getitem__(self, key):
        return self.entries[key]

    def __iter__(self):
        return iter(self.entries)

    def __len__(self):
        return len(self.entries)

    def __setitem__(self, key, value):
        if key == self.refused:
            raise ValueError("refused")
        if key not in self.takes:
            interrupted()
        self.entries[key] = value

    def __delitem__(self, key):
        interrupted()


class ParentInterrupted(KivReportElement):
    def get_logging_mode(self):
        interrupted()


def with_attribute(make, value):
    e = make()
    e.attrs = {"a": value}
    return e


def section_named(value):
    s = CommonSubSegment()
    s.name = value
    return s


def logging_mode_under_an_interrupted_parent(local):
    log, parent = LogFile(), ParentInterrupted()
    log.set_parent(parent)  # a weak link: the parent is held here
    return log.get_logging_mode()


def set_args_put_back_with_an_interrupt(local):
    # `size` is refused after `begin` went in; putting `begin` back is interrupted.
    log = LogFile()
    log.attrs = InterruptedWrites(takes=("begin",), refused="size")
    return log.set_args(begin=1, size=2)


KID = {"clienthost": "h", "pid": "2"}


def running_script(r):
    r.start_testsuite(dict(SUITE))
    r.start_jobrun(req())
    r.start_testscript(req(logfilepath="l"))
    return r._kivreport.testsuite.jobrun.testscripts[-1]


def child_test_case(r):
    """A test case of a child client whose log slice cannot be closed for an interrupt."""
    script = running_script(r)
    r.register_client("h", "2", "h", "1")
    r.start_testcase(req(KID, tcid="tc", logfilepath="l"))
    script.testcases[0].get_logfile().attrs = InterruptedWrites()


def summaries_of_subtests(local):
    script = running_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.start_subtest(req(subtcid="st", logfilepath="l"))
    script.testcases[0].subtests[0].initinfo.name = InterruptedTruth()
    return local.get_summary_test(req())


def upload(local, monkeypatch):
    monkeypatch.setattr(vanta_utils, "call_importer", interrupted)
    running_script(local)
    return local.generate_vanta_report(req(post=True, dns="vanta.example"))


class InterruptedImport:
    """A meta-path finder whose search for one module is interrupted."""

    def __init__(self, module):
        self.module = module

    def find_spec(self, name, path, target=None):
        if name == self.module:
            interrupted()
        return None


def junit_interrupted_on_import(monkeypatch):
    """The JUnit library is not imported yet, and importing it is interrupted."""
    monkeypatch.delitem(sys.modules, "junit_xml", raising=False)
    monkeypatch.setattr(sys, "meta_path", [InterruptedImport("junit_xml"), *sys.meta_path])


def log_view(local, monkeypatch):
    from tavrin.kivreport.logview import logviewbuilder
    running_script(local).initinfo.script.name = InterruptedText()  # read by the page's template
    return logviewbuilder.generate_html(local._kivreport.testsuite)


def xunit(local, monkeypatch):
    running_script(local)
    junit_interrupted_on_import(monkeypatch)
    return local.generate_xunit(req())


class InterruptedHandler(logging.Handler):
    """A handler of the logging tree whose first record is interrupted."""

    def emit(self, record):
        if not getattr(self, "done", False):
            self.done = True
            interrupted()


ADDED_HANDLERS = []


@pytest.fixture(autouse=True)
def no_interrupted_handler_left():
    yield
    while ADDED_HANDLERS:
        logger, handler = ADDED_HANDLERS.pop()
        logger.removeHandler(handler)


def logged_through_an_interrupted_handler(level, name="tavrin.kivreport"):
    """Records of `level` and above that reach the logger `name` meet an interrupted handler (until the
    test ends)."""
    logger, handler = logging.getLogger(name), InterruptedHandler(level)
    logger.addHandler(handler)
    ADDED_HANDLERS.append((logger, handler))


def warned_start(local, mp, duplicate):
    """A start_testcase that the server only warns about, lenient: a second test case of one id; or,
    with no test script, one that it refuses after the warning."""
    local.start_testsuite(dict(SUITE))
    local.start_jobrun(req())
    if duplicate:
        local.start_testscript(req(logfilepath="l"))
        local.start_testcase(req(tcid="tc", logfilepath="l"))
        local.stop_testcase(req())
        local.set_mode({"mode": "lenient"})
    logged_through_an_interrupted_handler(logging.WARNING)
    return local.start_testcase(req(tcid="tc", logfilepath="l"))


def traced_request(local, mp):
    trace = logging.getLogger("tavrin.kivreport.toplevel.decorators")
    was = trace.level
    trace.setLevel(logging.DEBUG)
    try:
        logged_through_an_interrupted_handler(logging.DEBUG, trace.name)
        return local.start_testsuite(dict(SUITE))
    finally:
        trace.setLevel(was)


# Core code that takes an error and goes on (a text form falls back to the representation, a parent
# that cannot answer is passed over, a context that will not stop is logged, a failed upload answers
# false, a missing library is a NameError, a log line never fails its request) lets an interrupt
# through to the in-process caller.
@pytest.mark.parametrize("call", [
    lambda local, mp: dom(with_attribute(KivReportElement, InterruptedText())),
    lambda local, mp: _package._pretty_xml(with_attribute(KivReportElement, InterruptedText())),
    lambda local, mp: repr(section_named(InterruptedText())),
    lambda local, mp: logging_mode_under_an_interrupted_parent(local),
    lambda local, mp: set_args_put_back_with_an_interrupt(local),
    lambda local, mp: summaries_of_subtests(local),
    lambda local, mp: (child_test_case(local), local.stop_client("h", "2")),
    lambda local, mp: (child_test_case(local), local.stop_open_contexts(ME)),
    upload,
    xunit,
    log_view,
    lambda local, mp: warned_start(local, mp, duplicate=False),
    lambda local, mp: warned_start(local, mp, duplicate=True),
    traced_request,
], ids=["report text form", "pretty xml", "section repr", "logging mode", "set_args undo", "subtest summaries",
        "stop_client", "closing a child's contexts", "upload", "junit import", "log view", "warning of a refused start",
        "warning of a duplicate id", "trace line"])
def test_an_interrupt_in_core_code_reaches_the_in_process_caller(local, monkeypatch, call, interrupt):
    with pytest.raises(interrupt) as raised:
        call(local, monkeypatch)
        time.sleep(0.1)  # an interrupt that a log line kept is raised at the interpreter's next check
    assert raised.type is interrupt and str(raised.value) == INTERRUPTED


class ProgramError(Exception):
    """A program's own ordinary error."""


# The other side of the "logging mode" row above: an ancestor that fails with what `except Exception`
# takes is passed over, and the log file answers as it does with no ancestor to ask.
@pytest.mark.parametrize("error", [ValueError, MemoryError, RecursionError, ProgramError])
def test_an_ancestor_whose_logging_mode_fails_with_an_exception_is_passed_over(monkeypatch, error):
    monkeypatch.setattr(Raised, "error", error)
    log, parent = LogFile(), ParentInterrupted()
    log.set_parent(parent)
    assert log.get_logging_mode() == LoggingMode.SingleFile


def gone(runner, seconds=15):
    """Whether the started server of `runner` stops answering within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            proxy(runner).test_connection()
        except (OSError, xmlrpc.client.ProtocolError, http.client.HTTPException):
            return True
        time.sleep(0.05)
    return False


def served_upload(runner, monkeypatch):
    monkeypatch.setattr(vanta_utils, "call_importer", interrupted)
    return lambda p: p.generate_vanta_report(req(post=True, dns="vanta.example"))


def served_report_text(runner, monkeypatch):
    runner._kivreport.testsuite.initinfo.name = InterruptedText()
    return lambda p: p.generate_xml_reports(req())


def served_xunit(runner, monkeypatch):
    junit_interrupted_on_import(monkeypatch)
    return lambda p: p.generate_xunit(req())


def served_log_view(runner, monkeypatch):
    runner.start_jobrun(req())
    runner.start_testscript(req(logfilepath=runner._logfile))
    runner.stop_testscript(req())
    runner.stop_jobrun(req())  # the page is asked for at the test suite
    runner._kivreport.testsuite.jobrun.testscripts[0].initinfo.script.name = InterruptedText()  # on the page
    return lambda p: p.generate_html_logs(req(file=runner._logfile + ".html"))


# Served, the request is answered with the interrupt's fault, and the server ends after it.
@pytest.mark.parametrize("prepare", [served_report_text, served_upload, served_xunit, served_log_view],
                         ids=["report text form", "upload", "junit import", "log view"])
def test_an_interrupt_in_core_code_of_a_served_request_is_its_fault_and_ends_the_server(runner, monkeypatch,
                                                                                        prepare, interrupt):
    runner.register_client(*ME.values(), "none", "0")
    runner.start_testsuite(dict(SUITE))
    ask = prepare(runner, monkeypatch)
    runner.start_server()
    with pytest.raises(xmlrpc.client.Fault) as fault:
        ask(proxy(runner))
    assert (fault.value.faultCode, fault.value.faultString) == (1, f"{interrupt}:{INTERRUPTED}")
    assert gone(runner)


# A log line never fails its request: served, the request is answered as it would be, and the
# server ends after it.
def test_an_interrupt_in_a_handler_of_a_served_log_line_ends_the_server_after_the_answer(runner, interrupt):
    runner.register_client(*ME.values(), "none", "0")
    runner.start_testsuite(dict(SUITE))
    runner.start_jobrun(req())
    logged_through_an_interrupted_handler(logging.WARNING)
    runner.start_server()
    with pytest.raises(xmlrpc.client.Fault) as fault:
        proxy(runner).start_testcase(req(tcid="tc", logfilepath="l"))  # no test script: refused
    assert "INVALID_START_REQUEST" in fault.value.faultString
    assert gone(runner)


def test_an_interrupt_while_a_class_loads_reaches_the_in_process_caller(tmp_path):
    # The element's class is loaded on first use, while the log view's page is built.
    mark = tmp_path / "held"
    proc = start(HELD_IMPORT.format(module="tavrin.kivreport.testsuite") + RUN, mark=mark,
                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for(mark, proc)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert out.splitlines() == ["interrupted"], err


def served_run(p, logs):
    """A run of one script over XML-RPC, its job run stopped: the caller is at its test suite."""
    (logs / "run.log").write_text("x\n")
    p.register_client("h", "1", "none", "0")
    p.start_testsuite(dict(SUITE))
    p.start_jobrun(req())
    p.start_testscript(req(logfilepath=str(logs / "run.log")))
    p.start_testcase(req(tcid="tc1", logfilepath=str(logs / "run.log")))
    p.stop_testcase(req(result={"value": "passed"}))
    p.stop_testscript(req())
    p.stop_jobrun(req())


def interrupted_request(tmp_path, port, held, ask):
    """Serves a program whose code `held` holds a request at the marked point; plays a run, asks
    `ask(proxy)` and interrupts the program there. Gives (the request's answer or error, the exit
    status, standard error, the logs folder)."""
    mark, logs = tmp_path / "held", tmp_path / "logs"
    logs.mkdir()
    proc = start(held + PROGRAM, ["-p", port, "-d", logs, "-f", "task.log"], mark,
                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
    answers = []

    def asking():
        try:
            answers.append(ask(p))
        except (xmlrpc.client.Fault, OSError, xmlrpc.client.ProtocolError, http.client.HTTPException) as e:
            answers.append(e)
    try:
        wait_until_serving(p)
        served_run(p, logs)
        thread = threading.Thread(target=asking)
        thread.start()
        wait_for(mark, proc, alive=thread.is_alive)
        proc.send_signal(signal.SIGINT)
        thread.join(30)
        status, err = ended(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert len(answers) == 1
    return answers[0], status, err, logs


def test_an_interrupt_while_a_served_request_loads_a_class_ends_the_loop_after_it(tmp_path, free_port):
    answer, status, err, logs = interrupted_request(
        tmp_path, free_port, HELD_IMPORT.format(module="tavrin.kivreport.testsuite"),
        lambda p: p.generate_html_logs(req(file=str(tmp_path / "logs" / "page.html"))))
    # The interrupt ends the request as in any Python code that a request runs (a one-line fault, no
    # page written with a stand-in class); then the program ends as interrupted.
    assert isinstance(answer, xmlrpc.client.Fault), answer
    assert (answer.faultCode, answer.faultString) == (1, "<class 'KeyboardInterrupt'>:")
    assert not (logs / "page.html").exists()
    assert status == -signal.SIGINT, err


HELD_RECORD = """
import tavrin.halvren.vanta as vanta
made = vanta.GlobalRecord
def held(*args, **kwargs):
    stall()
    return made(*args, **kwargs)
vanta.GlobalRecord = held
"""

STAMPED = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}: ")


def test_an_interrupt_in_the_test_management_code_is_a_one_line_fault(tmp_path, free_port):
    answer, status, err, logs = interrupted_request(tmp_path, free_port, HELD_RECORD,
                                                    lambda p: p.generate_vanta_report(req()))
    assert isinstance(answer, xmlrpc.client.Fault), answer
    assert (answer.faultCode, answer.faultString) == (1, "<class 'KeyboardInterrupt'>:")
    assert status == -signal.SIGINT, err
    log = (logs / "task.log").read_text().splitlines()
    assert [line for line in log if not STAMPED.match(line)] == []
    assert "Request generate_vanta_report answered with fault 1: <class 'KeyboardInterrupt'>:" in "\n".join(log)


def test_an_interrupt_while_an_extension_module_initialises_ends_the_program_as_interrupted(tmp_path):
    # The clean module imports the module of its base class while it initialises.
    mark = tmp_path / "held"
    proc = start(HELD_IMPORT.format(module="tavrin.kivreport.toplevel.kivreportelement") +
                 "import tavrin.kivreport.clean\n", mark=mark, stderr=subprocess.PIPE, text=True)
    wait_for(mark, proc)
    proc.send_signal(signal.SIGINT)
    status, err = ended(proc)
    assert status == -signal.SIGINT, err
    assert err.rstrip().endswith("KeyboardInterrupt") and "ImportError" not in err


class HeldText:
    """A value whose text form, asked for while a report is written, marks that and waits there."""

    def __init__(self, mark):
        self.mark = mark

    def __str__(self):
        pathlib.Path(self.mark).touch()
        time.sleep(60)
        return "held"

    __repr__ = __str__


# The owner ends its server with SIGTERM; a report file the server was writing then is not left
# behind as a hidden temporary file, and the files written before stay whole.
def test_a_server_ended_while_it_writes_a_report_leaves_no_temporary_file(runner, tmp_path):
    runner.register_client(*ME.values(), "none", "0")
    runner.start_testsuite(dict(SUITE))
    runner.generate_xml_reports(req())
    before = {n: (tmp_path / n).read_bytes() for n in ("ResultsDetails.xml", "ResultsSummary.xml")}
    mark = tmp_path.parent / (tmp_path.name + ".held")
    runner._kivreport.testsuite.initinfo.name = HeldText(str(mark))
    runner.start_server()
    answers = []

    def asking():
        try:
            answers.append(proxy(runner).generate_xml_reports(req()))
        except (xmlrpc.client.Fault, OSError, xmlrpc.client.ProtocolError, http.client.HTTPException) as e:
            answers.append(e)
    thread = threading.Thread(target=asking)
    thread.start()
    deadline = time.monotonic() + 30
    while not mark.exists():
        assert thread.is_alive() and time.monotonic() < deadline, answers
        time.sleep(0.02)
    runner.terminate_server()
    thread.join(30)
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []
    assert {n: (tmp_path / n).read_bytes() for n in before} == before


# --- temporary files and signals -------------------------------------------------------------------

# A program that writes the test-management results of a run, in this process or through its started
# server; the write holds once its temporary file is made, with the pid of the process that holds it
# in the mark.
HELD_RESULTS = """
import pathlib, tempfile, xmlrpc.client
from tavrin.kivreport.kivrunner import KivRunner
def held_fsync(fd):
    pathlib.Path(os.environ["KIV_STALL_MARK"] + ".pid").write_text(str(os.getpid()))
    stall()
os.fsync = held_fsync
logs = sys.argv[1]
me = {"clienthost": "h", "pid": "1"}
r = KivRunner(logs, "task.log")
r.register_client("h", "1", "none", "0")
r.start_testsuite(dict(me, name="n", submitter="s", user="u", archivefile="a"))
if sys.argv[2] == "served":
    r.start_server()
    try:
        xmlrpc.client.ServerProxy(f"http://127.0.0.1:{r.port}/RPC2", allow_none=True).generate_vanta_report(me)
    except Exception:
        pass
    r.terminate_server()
else:
    r.generate_vanta_report(me)
"""


@pytest.mark.parametrize("where", ["in-process", "served"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda s: s.name)
def test_a_signal_during_the_test_management_results_write_leaves_no_temporary_file(tmp_path, where, sig):
    mark, logs = tmp_path / "held", tmp_path / "logs"
    logs.mkdir()
    proc = start(HELD_RESULTS, [logs, where], mark, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(mark, proc)
        assert [n for n in os.listdir(logs) if n.startswith(".vanta.")] != []  # the write is under way
        os.kill(int(mark.with_name("held.pid").read_text()), sig)
        status, err = ended(proc)
        assert status is not None, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert [n for n in os.listdir(logs) if n.startswith(".")] == [], err


# The report write holds in a value's text form, where it forks a child and ends it by SIGTERM; then
# it tells whether its own temporary file is still there, and finishes the report.
FORKED_DURING_A_WRITE = """
import signal, tempfile
from tavrin.kivreport.kivrunner import KivRunner
logs = tempfile.mkdtemp()
def temporary():
    return [n for n in os.listdir(logs) if n.startswith(".")]
class Forking:
    def __str__(self):
        before = temporary()
        child = os.fork()
        if child == 0:
            time.sleep(60)
            os._exit(0)
        time.sleep(0.2)
        os.kill(child, signal.SIGTERM)
        _, status = os.waitpid(child, 0)
        print(bool(before), temporary() == before, os.WIFSIGNALED(status))
        return "name"
me = {"clienthost": "h", "pid": "1"}
r = KivRunner(logs, "task.log")
r.register_client("h", "1", "none", "0")
r.start_testsuite(dict(me, name="n", submitter="s", user="u", archivefile="a"))
r._kivreport.testsuite.initinfo.name = Forking()
r.generate_xml_reports(me)
print(temporary() == [] and os.path.exists(os.path.join(logs, "ResultsDetails.xml")))
"""


def test_a_forked_child_ended_by_a_signal_leaves_the_temporary_files_of_its_parent(tmp_path):
    proc = start(FORKED_DURING_A_WRITE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=60)
    # A line per fork: the write had a temporary file, the child's end left it, the child ended by the
    # signal; then: the report was written whole.
    *forks, finished = out.splitlines()
    assert forks and set(forks) == {"True True True"} and finished == "True", (out, err)


# A simulator whose child program (the first test script's client) holds at its start, its pid in the
# mark, until it is interrupted.
HELD_CHILD = """import os, pathlib, sys, time
pathlib.Path({mark!r}).write_text(str(os.getpid()))
time.sleep(60)
"""

SIMULATOR = ("import sys\nfrom tavrin.kivreport.kivrunner import KivRunner\nKivRunner._serverlocation = sys.argv[1]\n"
             "from tavrin.kivreport.olvex_sim import main\nsys.exit(main(sys.argv[2:]))\n")


def test_an_interrupt_sent_to_the_simulator_alone_ends_its_child_programs(tmp_path):
    mark, launchers = tmp_path / "held", tmp_path / "launchers"
    launchers.mkdir()
    (launchers / "cliTestscript.py").write_text(HELD_CHILD.format(mark=str(mark)))
    with open(tmp_path / "err", "w") as err:
        proc = start(SIMULATOR, [launchers, "--logsdir", tmp_path / "logs"], stdout=subprocess.DEVNULL, stderr=err)
    child = None
    try:
        wait_for(mark, proc)
        while not mark.read_text():
            time.sleep(0.02)
        child = int(mark.read_text())
        proc.send_signal(signal.SIGINT)
        status, _ = ended(proc)
        assert status is not None
        deadline = time.monotonic() + 10
        while pathlib.Path(f"/proc/{child}").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not pathlib.Path(f"/proc/{child}").exists(), (tmp_path / "err").read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if child and pathlib.Path(f"/proc/{child}").exists():
            os.kill(child, signal.SIGKILL)
