"""Elements of the test suite: the job run, mail enclosures and the suite abort."""
import datetime

import pytest

from elementxml import assert_pretty_matches_dom, dom, leaf, shape, child_texts
from tavrin.kivreport import LoggingMode, _package
from tavrin.kivreport import testscript as script_module, testsuite as suite_module
from tavrin.kivreport.exceptions.argument_errors import TypeMismatchError
from tavrin.kivreport.runinfo import RunInfo
from tavrin.kivreport.testscript.result import Result
from tavrin.kivreport.testsuite.jobrun import JobRun
from tavrin.kivreport.testsuite.mailenclosure import MailEnclosure
from tavrin.kivreport.testsuite.tshalt import TSHalt
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

T0 = datetime.datetime(2021, 6, 1, 12, 30, 45, 123456)
T0_TEXT = "2021-06-01T12:30:45"
JOBRUN_CHILDREN = ["starttime", "runinfo", "testscripts", "result", "stoptime", "runtime"]


def script(stopped=False):
    ts = script_module.TestScript("/logs/script.log", LoggingMode.SingleFile)
    if stopped:
        ts.stop()
    return ts


def recording(fail=False):
    """A test script that records the keyword values its setter gets, and the list they go to."""
    seen = []

    class Recording(script_module.TestScript):
        def set_args(self, **kwargs):
            seen.append(kwargs)
            if fail:
                raise RuntimeError("script refused")

    return Recording("/logs/r.log", LoggingMode.SingleFile), seen


# --- job run ----------------------------------------------------------------------------------

def test_a_new_job_run(clock):
    clock(T0)
    j = JobRun()
    assert isinstance(j, KivReportElement) and type(j).__module__ == "tavrin.kivreport.testsuite.jobrun"
    assert JobRun.children == JOBRUN_CHILDREN and list(j.get_children()) == JOBRUN_CHILDREN
    assert j.tag == "jobrun" and j.attrs is None and not hasattr(j, "set_args")
    assert (j.starttime, j.testscripts, j.stoptime, j.runtime) == (T0, [], T0, datetime.timedelta(0))
    assert type(j.result) is Result and type(j.runinfo) is RunInfo
    assert j.is_last_testscript_closed() is True and not j.isstarted() and not j.isstopped()
    node = dom(j)
    assert [c.tag for c in node] == ["starttime", "runinfo", "result", "stoptime", "runtime"]
    assert child_texts(node)[0] == ("starttime", T0_TEXT)
    assert child_texts(node)[3:] == [("stoptime", T0_TEXT), ("runtime", "0:00:00")]
    assert shape(node.find("result")) == leaf("result", "", [("mode", "auto")])
    assert_pretty_matches_dom(j)
    with pytest.raises(TypeError):
        JobRun("x")


def test_the_suite_holds_a_job_run_made_with_it():
    suite = suite_module.TestSuite()
    assert type(suite.jobrun) is JobRun and suite.jobrun.testscripts == []


@pytest.mark.parametrize("args, taskid", [((), ""), (("",), ""), ((None,), ""), (("task-7",), "task-7")])
def test_add_testscript_hands_on_a_task_id(args, taskid):
    j = JobRun()
    ts = script()
    assert j.add_testscript(ts, *args) is None
    assert j.testscripts == [ts] and j.testscripts[0] is ts and ts.initinfo.taskid == taskid


@pytest.mark.parametrize("taskid, calls", [("", []), (None, []), (0, []), ("t1", [{"taskid": "t1"}]),
                                           (5, [{"taskid": 5}])])
def test_add_testscript_calls_the_setter_only_for_a_truthy_task_id(taskid, calls):
    ts, seen = recording()
    j = JobRun()
    j.add_testscript(ts, taskid)
    assert seen == calls and len(j.testscripts) == 1


def test_a_setter_error_leaves_the_script_listed():
    ts, seen = recording(fail=True)
    j = JobRun()
    with pytest.raises(RuntimeError, match="script refused"):
        j.add_testscript(ts, "t")
    assert j.testscripts == [ts] and seen == [{"taskid": "t"}]


def test_scripts_are_written_between_run_info_and_result_in_order(clock):
    clock(T0)
    j = JobRun()
    a, b = script(), script()
    a.initinfo.taskid = "a"
    for ts in (a, b, a):
        j.add_testscript(ts)
    assert [c.tag for c in dom(j)] == ["starttime", "runinfo", "testscript", "testscript", "testscript", "result",
                                       "stoptime", "runtime"]
    assert [shape(c) for c in dom(j)][2:5] == [shape(dom(a)), shape(dom(b)), shape(dom(a))]
    assert_pretty_matches_dom(j)


@pytest.mark.parametrize("stopped, expected", [
    ([], True), ([True], True), ([False], False), ([False, False, True], True), ([True, True, False], False),
])
def test_is_last_testscript_closed_looks_at_the_last_only(stopped, expected):
    j = JobRun()
    for s in stopped:
        j.add_testscript(script(stopped=s))
    assert j.is_last_testscript_closed() is expected


def test_a_truthy_stopped_answer_becomes_a_boolean():
    class Odd(script_module.TestScript):
        def isstopped(self):
            return 1

    j = JobRun()
    j.add_testscript(Odd("/l", LoggingMode.SingleFile))
    assert j.is_last_testscript_closed() is True


def test_job_run_start_and_stop(clock):
    clock(T0)
    j = JobRun()
    clock(T0 + datetime.timedelta(seconds=1, microseconds=700000))
    j.start()
    assert j.starttime == datetime.datetime(2021, 6, 1, 12, 30, 46)
    end = T0 + datetime.timedelta(seconds=31, microseconds=400000)
    clock(end)
    j.stop()
    assert j.stoptime == end and j.runtime == datetime.timedelta(seconds=30)
    assert child_texts(dom(j))[-2:] == [("stoptime", "2021-06-01T12:31:16"), ("runtime", "0:00:30")]


# --- mail enclosure ---------------------------------------------------------------------------

@pytest.mark.parametrize("location, text", [
    ("", ""), ("/logs/report.txt", "/logs/report.txt"), (42, "42"), (2.5, "2.5"), (None, ""),
    ("a & <b>", "a & <b>"), ("bell\x07", "bell\ufffd"),
])
def test_mail_enclosure_writes_its_location_as_text(location, text):
    m = MailEnclosure()
    assert (m.tag, m.location) == ("mailEnclosure", "") and not hasattr(m, "set_args")
    m.location = location
    assert shape(dom(m)) == ("mailEnclosure", [], text, [])
    assert_pretty_matches_dom(m)


def test_mail_enclosure_module_and_constructor():
    assert MailEnclosure.__module__ == "tavrin.kivreport.testsuite.mailenclosure"
    assert list(MailEnclosure().get_children()) == ["location"]
    with pytest.raises(TypeError):
        MailEnclosure("/x")


# --- suite abort ------------------------------------------------------------------------------

def test_a_new_suite_abort():
    a = TSHalt()
    assert TSHalt.__module__ == "tavrin.kivreport.testsuite.tshalt" and repr(a) == "TSHalt"
    assert (a.tag, a.time, a.type) == ("abort", "", "")
    assert shape(dom(a)) == ("abort", [], "", [leaf("time"), leaf("type")])
    with pytest.raises(TypeError):
        TSHalt("t")


@pytest.mark.parametrize("calls, children", [
    ([{}], [("time", ""), ("type", "")]),
    ([{"time": "2021-06-01 12:00", "pid": "1", "clienthost": "h"}], [("time", "2021-06-01 12:00"), ("type", "")]),
    ([{"type": None}], [("time", "")]),
    ([{"type": "15"}, {"time": "t"}], [("time", "t"), ("type", "15")]),   # order of the fields, not of the calls
    ([{"type": "9", "time": "t2"}], [("time", "t2"), ("type", "9")]),
])
def test_suite_abort_set_args(calls, children):
    a = TSHalt()
    for kwargs in calls:
        assert a.set_args(**kwargs) is None
    assert child_texts(dom(a)) == children and not hasattr(a, "pid")


@pytest.mark.parametrize("kwargs", [{"time": 5}, {"type": 15}, {"time": "t", "type": 15}, {"type": "x", "time": []}])
def test_suite_abort_errors_change_nothing(kwargs):
    a = TSHalt()
    a.set_args(time="keep", type="2")
    with pytest.raises(TypeMismatchError):
        a.set_args(**kwargs)
    assert (a.time, a.type) == ("keep", "2")
    assert_pretty_matches_dom(a)


# --- held records in a fresh interpreter -------------------------------------------------------

@pytest.mark.parametrize("code, expected", [
    ("from tavrin.kivreport.testsuite.jobrun import JobRun as C; e = C(); held = [e.runinfo, e.result]",
     ["RunInfo", "Result"]),
    ("from tavrin.kivreport.clean import Clean as C; e = C(); held = [e.runinfo, e.initinfo.script, e.result]",
     ["RunInfo", "Script", "Result"]),
    ("from tavrin.kivreport.handlers import InfraHandlerSection as C; e = C(); held = [e.runinfo, e.initinfo.logfile]",
     ["RunInfo", "LogFile"]),
    ("from tavrin.kivreport.toplevel.kivreport_top import KivReport as C; e = C().testsuite; "
     "held = [e, e.jobrun, e.summary]", ["TestSuite", "JobRun", "Summary"]),
    ("from tavrin.kivreport.testscript import TestScript as C; e = C('/l', 1); held = [e.summary]", ["Summary"]),
])
def test_records_held_by_a_module_imported_alone_come_back_as_their_classes(code, expected):
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", code + "; print(' '.join(type(h).__name__ for h in held))"],
                         check=True, capture_output=True, text=True).stdout.split()
    assert out == expected
