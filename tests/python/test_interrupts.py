"""An interrupt is never swallowed: wherever the binding layer catches a Python error and goes on, an
interrupt reaches an in-process caller, and in a serve loop it ends the loop once the request is over,
with one-line faults and task-log lines on the way."""
import collections.abc
import http.client
import os
import pathlib
import re
import signal
import subprocess
import threading
import time
import xmlrpc.client

import pytest

from elementxml import dom, not_collected
from interrupted import ended, start, wait_for, wait_until_serving
from kivcalls import ME, SUITE, proxy, req
from tavrin.kivreport.testscript.testoutcome import TestOutcome
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

not_collected(TestOutcome)


class InterruptedId(str):
    """An id whose comparison is interrupted."""

    def __eq__(self, other):
        raise KeyboardInterrupt

    __hash__ = str.__hash__


class InterruptedItems(collections.abc.Mapping):
    """A mapping whose items cannot be read for an interrupt."""

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        raise KeyboardInterrupt

    def __len__(self):
        return 1

    def items(self):
        raise KeyboardInterrupt


class InterruptedClassTest:
    """An object whose class test (is it a mapping?) is interrupted."""

    @property
    def __class__(self):
        raise KeyboardInterrupt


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
def test_an_interrupt_in_python_code_reaches_the_in_process_caller(call):
    with pytest.raises(KeyboardInterrupt):
        call()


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
    # The page is built with the class's base; then the program ends as on an interrupt it waited for.
    assert answer is None
    assert (logs / "page.html").exists()
    assert status == -signal.SIGINT, err
    assert err.rstrip().endswith("KeyboardInterrupt")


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
