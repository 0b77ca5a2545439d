"""The clean section and its init-info."""
import datetime

import pytest

from elementxml import assert_pretty_matches_dom, dom, leaf, shape, child_texts
from tavrin.kivreport import _package
from tavrin.kivreport.clean import Clean, CleanInit
from tavrin.kivreport.exceptions.argument_errors import TypeMismatchError
from tavrin.kivreport.runinfo import RunInfo
from tavrin.kivreport.testscript.result import Result
from tavrin.kivreport.testscriptinitinfo.script import Script
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

T0 = datetime.datetime(2021, 6, 1, 12, 30, 45, 123456)
T0_TEXT = "2021-06-01T12:30:45"


@pytest.mark.parametrize("args, tag", [((), "clean"), (("x",), "x"), (("",), ""), ((None,), None)])
def test_clean_tag_is_taken_as_given(args, tag):
    c = Clean(*args)
    assert c.tag == tag and isinstance(c, KivReportElement) and type(c).__module__ == "tavrin.kivreport.clean"
    _package._pretty_xml(c)   # a tag that is no XML name still gives a document


def test_a_new_clean_section(clock):
    clock(T0)
    c = Clean()
    assert not hasattr(c, "set_args") and repr(c) == "Clean"
    assert (type(c.initinfo), type(c.runinfo), type(c.result)) == (CleanInit, RunInfo, Result)
    assert (c.starttime, c.stoptime, c.runtime) == (T0, T0, datetime.timedelta(0))
    assert list(c.get_children()) == ["starttime", "stoptime", "runtime", "initinfo", "runinfo", "result"]
    node = dom(c)
    assert [x.tag for x in node] == ["starttime", "stoptime", "runtime", "initinfo", "runinfo", "result"]
    assert child_texts(node)[:3] == [("starttime", T0_TEXT), ("stoptime", T0_TEXT), ("runtime", "0:00:00")]
    assert shape(node.find("initinfo")) == ("initinfo", [], "", [leaf("pargs"), shape(dom(Script()))])
    assert shape(node.find("runinfo")) == shape(dom(RunInfo()))
    assert shape(node.find("result")) == leaf("result", "", [("mode", "auto")])
    assert c.get_logfile() is None and c.get_logfilepath() == ""
    assert_pretty_matches_dom(c)


def test_clean_section_start_stop_and_result(clock):
    clock(T0)
    c = Clean()
    clock(T0 + datetime.timedelta(seconds=3))
    c.start()
    clock(T0 + datetime.timedelta(seconds=63, microseconds=500000))
    c.stop()
    assert c.isstarted() and c.isstopped() and c.runtime == datetime.timedelta(seconds=60)
    c.result.set_args(mode="override", value="passed")
    c.initinfo.set_args(script="clean.py", pargs="-f", name="ignored")
    node = dom(c)
    assert child_texts(node)[2] == ("runtime", "0:01:00")
    assert shape(node.find("initinfo")) == ("initinfo", [], "", [leaf("pargs", "-f"), leaf("script", "clean.py")])
    assert shape(node.find("result")) == leaf("result", "passed", [("mode", "override")])
    assert_pretty_matches_dom(c)


@pytest.mark.parametrize("kwargs", [{}, {"script": "x.py", "pargs": "-a"}, {"anything": 1}])
def test_clean_init_ignores_its_keyword_values(kwargs):
    ii = CleanInit(**kwargs)
    assert (ii.tag, ii.pargs, type(ii.script)) == ("initinfo", "", Script)
    assert list(ii.get_children()) == ["pargs", "script"]
    with pytest.raises(TypeError):
        CleanInit("positional")


@pytest.mark.parametrize("calls, pargs, script", [
    ([{}], "", Script),
    ([{"script": "clean.py"}], "", "clean.py"),
    ([{"script": "clean.py"}, {"pargs": "-x"}], "-x", "clean.py"),   # the script text stays
    ([{"pargs": "a", "pid": 1}], "a", Script),
    ([{"script": None}], "", None),
    ([{"pargs": None}], None, Script),
])
def test_clean_init_set_args(calls, pargs, script):
    ii = CleanInit()
    for kwargs in calls:
        assert ii.set_args(**kwargs) is None
    assert ii.pargs == pargs and not hasattr(ii, "pid")
    children = [c.tag for c in dom(ii)]
    if script is Script:
        assert type(ii.script) is Script and shape(dom(ii))[3][-1] == shape(dom(Script()))
    else:
        assert ii.script == script
    assert children == [t for t, v in [("pargs", pargs), ("script", script)] if v is not None]


@pytest.mark.parametrize("kwargs", [{"pargs": 5}, {"script": "s", "pargs": 5}, {"script": 5}, {"script": ["s"]}])
def test_clean_init_errors_change_nothing(kwargs):
    ii = CleanInit()
    ii.set_args(pargs="keep")
    with pytest.raises(TypeMismatchError):
        ii.set_args(**kwargs)
    assert ii.pargs == "keep" and type(ii.script) is Script
