"""Handler elements: handlers, handler sections and their init-info."""
import datetime

import pytest

from elementxml import assert_pretty_matches_dom, dom, leaf, shape, child_texts
from tavrin.kivreport import _package
from tavrin.kivreport.exceptions.argument_errors import TypeMismatchError
from tavrin.kivreport.handlers import InfraHandlerInitInfo, InfraHandlerSection, KivHandler
from tavrin.kivreport.infra import LogFile
from tavrin.kivreport.runinfo import RunInfo
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

T0 = datetime.datetime(2021, 6, 1, 12, 30, 45, 123456)
T0_TEXT = "2021-06-01T12:30:45"
FRESH_LOGFILE = leaf("logfile", "", [("begin", "0"), ("size", "-1")])


@pytest.mark.parametrize("cls", [KivHandler, InfraHandlerSection, InfraHandlerInitInfo])
def test_classes_live_in_the_handlers_module(cls):
    assert issubclass(cls, KivReportElement) and cls.__module__ == "tavrin.kivreport.handlers"
    assert cls().ctx_name() == cls.__name__
    assert not hasattr(InfraHandlerSection(), "set_args") and not hasattr(InfraHandlerInitInfo(), "set_args")


# --- handler ----------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, tag", [
    ((), {}, "kivhandler"), (("",), {}, "kivhandler"), ((None,), {}, "kivhandler"),
    (("x",), {}, "x"), ((), {"tag": "x"}, "x"),
])
def test_handler_tag(args, kwargs, tag):
    assert KivHandler(*args, **kwargs).tag == tag


def test_a_new_handler(clock):
    clock(T0)
    h = KivHandler()
    assert (h.starttime, h.name, h.condition, h.runinfo, h.stoptime, h.runtime) == (
        T0, "", "", None, T0, datetime.timedelta(0))
    assert list(h.get_children()) == ["starttime", "name", "condition", "runinfo", "stoptime", "runtime"]
    assert shape(dom(h)) == ("kivhandler", [], "", [
        leaf("starttime", T0_TEXT), leaf("name"), leaf("condition"), leaf("stoptime", T0_TEXT),
        leaf("runtime", "0:00:00")])
    assert not h.isstarted() and repr(h) == "KivHandler"


def test_a_handler_reads_the_clock_twice():
    h = KivHandler()
    assert h.starttime <= h.stoptime and h.runtime == h.stoptime - h.starttime


@pytest.mark.parametrize("calls, name, condition", [
    ([{}], "", ""),
    ([{"name": "h", "other": 1}], "h", ""),
    ([{"condition": "fail|error"}], "", "fail|error"),
    ([{"name": "a"}, {"name": "b"}], "b", ""),
    ([{"name": "a", "condition": "c"}, {"condition": "d"}], "a", "d"),
    ([{"name": None}], None, ""),
])
def test_handler_set_args(calls, name, condition):
    h = KivHandler()
    for kwargs in calls:
        assert h.set_args(**kwargs) is None
    assert (h.name, h.condition) == (name, condition) and not hasattr(h, "other")
    written = [t for t, _ in child_texts(dom(h))]
    assert ("name" in written) == (name is not None)


@pytest.mark.parametrize("kwargs", [{"condition": 5}, {"name": "a", "condition": 5}, {"name": ["a"]}])
def test_handler_set_args_errors_change_nothing(kwargs):
    h = KivHandler()
    h.set_args(name="keep", condition="keep too")
    with pytest.raises(TypeMismatchError):
        h.set_args(**kwargs)
    assert (h.name, h.condition) == ("keep", "keep too")


def test_handler_start_stop_and_run_info(clock):
    clock(T0)
    h = KivHandler()
    clock(T0 + datetime.timedelta(seconds=1))
    h.start()
    assert h.isstarted() and h.starttime == datetime.datetime(2021, 6, 1, 12, 30, 46)
    end = T0 + datetime.timedelta(seconds=4, microseconds=900000)
    clock(end)
    h.stop()
    assert h.isstopped() and h.stoptime == end and h.runtime == datetime.timedelta(seconds=4)
    h.runinfo = RunInfo()
    h.runinfo.set_args(comment="c")
    node = dom(h)
    assert [c.tag for c in node] == ["starttime", "name", "condition", "runinfo", "stoptime", "runtime"]
    assert node.find("runinfo").tag == dom(h.runinfo).tag
    assert_pretty_matches_dom(h)


# --- handler section --------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, tag, name", [
    ((), {}, "infrahandler", "noname"),
    (("setupHandler", ""), {}, "setupHandler", "noname"),
    ((None, None), {}, "infrahandler", "noname"),
    (("", "s1"), {}, "infrahandler", "s1"),
    (("pretestHandler", "s1"), {}, "pretestHandler", "s1"),
    ((), {"tag": "reportHandler", "name": "r"}, "reportHandler", "r"),
])
def test_handler_section_tag_and_name(args, kwargs, tag, name):
    s = InfraHandlerSection(*args, **kwargs)
    assert (s.tag, s.name) == (tag, name)
    assert repr(s) == str(s) == f"InfraHandlerSection(tag='{tag}', name='{name}')"
    assert s.ctx_name() == "InfraHandlerSection"


def test_a_new_handler_section(clock):
    clock(T0)
    s = InfraHandlerSection("setupHandler", "prepare")
    assert type(s.runinfo) is RunInfo and type(s.initinfo) is InfraHandlerInitInfo and s.error is None
    assert list(s.get_children()) == ["name", "starttime", "error", "stoptime", "runtime", "runinfo", "initinfo"]
    node = dom(s)
    assert node.tag == "setupHandler" and not node.attrib and not node.text
    assert [c.tag for c in node] == ["name", "starttime", "stoptime", "runtime", "runinfo", "initinfo"]
    assert child_texts(node)[:4] == [("name", "prepare"), ("starttime", T0_TEXT), ("stoptime", T0_TEXT),
                                     ("runtime", "0:00:00")]
    assert shape(node.find("runinfo")) == shape(dom(RunInfo()))
    assert shape(node.find("initinfo")) == ("initinfo", [], "", [FRESH_LOGFILE])
    s.error = "boom"
    assert [c.tag for c in dom(s)][:3] == ["name", "starttime", "error"]
    assert_pretty_matches_dom(s)


def test_handler_section_log_slice_lives_in_its_init_info(tmp_path):
    path = tmp_path / "run.log"
    path.write_bytes(b"x" * 40)
    s = InfraHandlerSection("postrunHandler", "p")
    assert s.get_logfile() is s.initinfo.logfile and s.get_logfilepath() == ""
    s.start_logfile(str(path))
    with open(path, "ab") as f:
        f.write(b"y" * 25)
    s.stop_logfile()
    assert s.initinfo.logfile.filepath == str(path) and s.get_logfilepath() == str(path)
    assert s.initinfo.logfile.attrs == {"begin": 40, "size": 25}
    assert shape(dom(s).find("initinfo")) == ("initinfo", [], "", [leaf("logfile", "run.log", [("begin", "40"),
                                                                                               ("size", "25")])])


def test_handler_section_start_and_stop(clock):
    clock(T0)
    s = InfraHandlerSection("prerunHandler", "p")
    clock(T0 + datetime.timedelta(seconds=2))
    s.start()
    clock(T0 + datetime.timedelta(seconds=12, microseconds=500000))
    s.stop()
    assert s.isstarted() and s.isstopped() and s.runtime == datetime.timedelta(seconds=10)
    assert child_texts(dom(s))[3] == ("runtime", "0:00:10")


# --- init-info --------------------------------------------------------------------------------

@pytest.mark.parametrize("args", [(), ("other",), (None,)])
def test_handler_init_info_defaults(args):
    ii = InfraHandlerInitInfo(*args)
    assert ii.tag == "initinfo" and type(ii.logfile) is LogFile
    assert (ii.logfile.tag, ii.logfile.attrs, ii.logfile.filepath) == ("logfile", {"begin": 0, "size": -1}, "")
    assert list(ii.get_children()) == ["logfile"]
    assert shape(dom(ii)) == ("initinfo", [], "", [FRESH_LOGFILE])
    assert_pretty_matches_dom(ii)


def test_handlers_under_a_holder_match_the_dom_printer(clock):
    clock(T0)
    holder = KivReportElement()
    holder.tag = "testcase"
    h = KivHandler()
    h.set_args(name="on_fail", condition="fail|error & <x>")
    holder.kivhandlers = [h, KivHandler("other")]
    holder.testoutcomehandlers = [InfraHandlerSection("testoutcomeHandler", "t")]
    assert [c.tag for c in dom(holder)] == ["kivhandler", "other", "testoutcomeHandler"]
    assert_pretty_matches_dom(holder)
    assert "&amp; &lt;x&gt;" in _package._pretty_xml(holder)
