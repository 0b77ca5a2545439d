"""The test-script abort element and the test group elements."""
import datetime

import pytest

from elementxml import not_collected, T0, T0_TEXT, dom, pretty, reference_pretty
from tavrin.kivreport.results.summary import Summary
from tavrin.kivreport.testscript.subtestoutcome import SubTestOutcome
from tavrin.kivreport.testscript.testcluster import TestCluster, TestClusterId
from tavrin.kivreport.testscript.testscripthalt import TestScriptHalt
from tavrin.kivreport.testscript.testsegment import TestSegment
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

not_collected(TestCluster, TestClusterId, TestScriptHalt, TestSegment)


@pytest.mark.parametrize("args, children", [
    ((), [("time", T0_TEXT), ("abortfile", "")]),
    (("/logs/abort.txt",), [("time", T0_TEXT), ("abortfile", "/logs/abort.txt")]),
    ((None,), [("time", T0_TEXT)]),
    ((7,), [("time", T0_TEXT), ("abortfile", "7")]),
])
def test_script_abort(args, children, clock):
    clock(T0)
    h = TestScriptHalt(*args)
    assert issubclass(TestScriptHalt, KivReportElement) and h.tag == "abort" and h.time == T0
    assert list(h.get_children()) == ["time", "abortfile"] and repr(h) == "TestScriptHalt"
    root = dom(h)
    assert root.tag == "abort" and root.attrib == {} and [(c.tag, c.text) for c in root] == children
    assert pretty(h) == reference_pretty(h)
    assert not hasattr(h, "set_args")


def test_script_aborts_keep_their_own_times(clock):
    clock(T0)
    first = TestScriptHalt("a")
    clock(T0 + datetime.timedelta(seconds=1))
    second = TestScriptHalt("b")
    first.abortfile = "changed"
    assert (first.time, second.time) == (T0, T0 + datetime.timedelta(seconds=1))
    assert dom(first).find("abortfile").text == "changed"


def test_group_identifier():
    i = TestClusterId()
    assert (i.tag, i.name, i.tcr, i.vanta, i.testplan, i.md5) == ("id", "", None, None, None, None)
    assert [(c.tag, c.text) for c in dom(i)] == [("name", "")] and repr(i) == "TestClusterId"
    i.md5 = "abc"
    i.tcr = "T-1"
    i.name = "group"
    assert [(c.tag, c.text) for c in dom(i)] == [("name", "group"), ("tcr", "T-1"), ("md5", "abc")]
    i.vanta, i.testplan = 12, True
    assert [(c.tag, c.text) for c in dom(i)] == [("name", "group"), ("tcr", "T-1"), ("vanta", "12"),
                                                 ("testplan", "1"), ("md5", "abc")]
    assert pretty(i) == reference_pretty(i)


GROUP_FIELDS = ["starttime", "stoptime", "runtime", "testclusterid", "initinfo", "runinfo", "setup", "test",
                "sections", "subtests", "cleanup", "result", "summary", "kivhandlers", "pause"]


def test_fresh_group(clock):
    clock(T0)
    g = TestCluster()
    assert g.tag == "multitest" and list(g.get_children()) == GROUP_FIELDS and repr(g) == "TestCluster"
    assert (g.starttime, g.stoptime, g.runtime, g.result, g.subtests) == (T0, T0, "", "", [])
    assert isinstance(g.testclusterid, TestClusterId) and isinstance(g.summary, Summary)
    for name in ("setup", "test", "sections", "cleanup", "kivhandlers", "pause"):
        assert getattr(g, name) is None
    root = dom(g)
    assert [c.tag for c in root] == ["starttime", "stoptime", "runtime", "id", "initinfo", "runinfo", "result",
                                     "summary"]
    assert [root.find(t).text for t in ("starttime", "stoptime", "runtime", "result")] == [T0_TEXT, T0_TEXT, "",
                                                                                         ""]
    assert root.find("result").attrib == {} and [c.tag for c in root.find("id")] == ["name"]
    assert pretty(g) == reference_pretty(g)


def test_filled_started_and_stopped_group(clock):
    clock(T0)
    g = TestCluster()
    g.setup = TestSegment("setup")
    g.subtests.append(SubTestOutcome("a"))
    g.subtests.append(SubTestOutcome("b"))
    g.cleanup = TestSegment("cleanup")
    g.result = "passed"
    g.testclusterid.name = "grp"
    g.start()
    clock(T0 + datetime.timedelta(seconds=3, microseconds=10))
    g.stop()
    g.late = "added later"
    root = dom(g)
    assert [c.tag for c in root] == ["starttime", "stoptime", "runtime", "id", "initinfo", "runinfo", "setup",
                                     "subtest", "subtest", "cleanup", "result", "summary", "late"]
    assert root.find("runtime").text == "0:00:03" and root.find("starttime").text == T0_TEXT
    assert root.find("result").text == "passed" and root.find("id/name").text == "grp"
    assert g.isstarted() and g.isstopped() and g.starttime.microsecond == 0
    assert pretty(g) == reference_pretty(g)


def test_group_stop_with_a_replaced_start_time_fails_before_marking_it_stopped(clock):
    clock(T0)
    g = TestCluster()
    g.starttime = "not a time"
    with pytest.raises(TypeError):
        g.stop()
    assert g.runtime == "" and not g.isstopped()


def test_group_lists_that_a_holder_sets_are_written_without_a_wrapper(clock):
    clock(T0)
    g = TestCluster()
    g.sections = [TestSegment("s1"), TestSegment("s2")]
    g.kivhandlers = []
    tags = [c.tag for c in dom(g)]
    assert tags.count("section") == 2 and "sections" not in tags and "kivhandlers" not in tags
