"""The common subsection element: defaults, set_args (all or nothing), steps, look-ups and XML."""
import datetime

import pytest

from elementxml import not_collected, T0, T0_TEXT, dom, pretty, reference_pretty
from tavrin.kivreport.exceptions.argument_errors import MissingArgError, TypeMismatchError
from tavrin.kivreport.testscript.commonsubsegment import CommonSubSegment
from tavrin.kivreport.testscript.teststage import TestStage
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

not_collected(TestStage)

FRESH = ["starttime", "xref", "id", "name", "description", "logfile", "runinfo", "result", "stoptime", "runtime",
         "extra"]


def test_fresh_subsection(clock):
    clock(T0)
    c = CommonSubSegment()
    assert issubclass(CommonSubSegment, KivReportElement)
    assert CommonSubSegment.valid_parents == ["commonSetup", "commonModify", "commonVerify", "commonCleanup"]
    assert (c.tag, c.name, c.description, c.extra, c.teststages) == ("subSection", "", "", {}, [])
    assert c.runtime == c.stoptime - c.starttime and c.starttime == T0
    assert list(c.get_children()) == FRESH[:10] + ["teststages", "extra"]
    root = dom(c)
    assert root.tag == "subSection" and root.attrib == {} and [x.tag for x in root] == FRESH
    assert [root.find(t).text for t in ("starttime", "name", "description", "stoptime", "runtime", "extra")] == [
        T0_TEXT, "", "", T0_TEXT, "0:00:00", "{}"]
    assert (c.module, c.path) == ("", c.xref.file)
    assert pretty(c) == reference_pretty(c)


def test_constructor_tag():
    assert CommonSubSegment("other").tag == "other"


def test_steps_are_written_between_runtime_and_extra(clock):
    clock(T0)
    c = CommonSubSegment()
    a = c.add_teststage(id="a", name="A", index="1")
    b = c.add_teststage(id="b", name="B", continue_=True)
    clock(T0 + datetime.timedelta(seconds=5))
    c.stop()
    root = dom(c)
    assert [x.tag for x in root] == FRESH[:10] + ["step", "step", "extra"]
    assert [s.find("id").text for s in root.findall("step")] == ["a", "b"]
    assert root.find("runtime").text == "0:00:05" and c.teststages == [a, b]
    assert pretty(c) == reference_pretty(c)


def test_set_args_applies_its_keys(clock):
    clock(T0)
    c = CommonSubSegment()
    c.set_args(name="sub", description="d", xref={"file": "x.py", "line": 3}, id={"name": "sub"},
               logfile={"filepath": "/logs/a.log", "begin": 4}, result={"value": "passed", "mode": "auto"},
               extra={"module": "m"}, variance="v1", logfilepath="/other.log", pid="1", module="ignored",
               path="ignored")
    root = dom(c)
    assert root.find("name").text == "sub" and root.find("description").text == "d"
    assert root.find("xref/file").text == "x.py" and root.find("result").text == "passed"
    assert root.find("logfile").text == "a.log" and root.find("logfile").attrib["begin"] == "4"
    assert (c.module, c.path) == ("m", "x.py")
    c.set_args(extra={})
    assert c.module == ""
    c.set_args(description=None)
    assert c.description == ""
    assert repr(c) == "SubSection(id='sub', name='sub')"


def test_name_none_is_stored_and_left_out():
    c = CommonSubSegment()
    c.set_args(name=None)
    assert c.name is None and "name" not in [x.tag for x in dom(c)]
    assert repr(c) == "SubSection(id='', name='None')"


def test_nil_extra_is_an_empty_mapping():
    c = CommonSubSegment()
    c.set_args(extra={"module": "m"})
    c.set_args(extra=None)
    assert c.extra == {} and c.module == "" and dom(c).find("extra").text == "{}"


@pytest.mark.parametrize("kwargs, error", [
    ({"logfile": "l"}, TypeMismatchError),
    ({"name": 1}, TypeMismatchError),
    ({"description": 1}, TypeMismatchError),
    ({"xref": "x"}, TypeMismatchError),
    ({"id": "i"}, TypeMismatchError),
    ({"abort": "a"}, TypeMismatchError),
    ({"comment": 1}, TypeMismatchError),
    ({"diag": 1}, TypeMismatchError),
    ({"error": "e"}, TypeMismatchError),
    ({"userfield": "u"}, TypeMismatchError),
    ({"pause": "p"}, TypeMismatchError),
    ({"unpause": 1.5}, TypeMismatchError),
    ({"extra": "e"}, TypeMismatchError),
    ({"result": "passed"}, TypeMismatchError),
    ({"name": "changed", "result": {}}, MissingArgError),
    ({"name": "changed", "result": None}, MissingArgError),
    ({"name": "changed", "result": {"value": 2}}, TypeMismatchError),
    ({"name": "changed", "xref": {"line": "1"}}, TypeMismatchError),
    ({"name": "changed", "logfile": {"size": 0.5}}, TypeMismatchError),
])
def test_set_args_is_all_or_nothing(kwargs, error, clock):
    clock(T0)
    c = CommonSubSegment()
    c.set_args(name="kept", description="kept", extra={"module": "m"})
    before = pretty(c)
    with pytest.raises(error):
        c.set_args(**kwargs)
    assert pretty(c) == before and c.extra == {"module": "m"} and c.name == "kept"


@pytest.mark.parametrize("value", [1, "1", None])
def test_unpause_takes_integers_and_text(value):
    CommonSubSegment().set_args(unpause=value)


def test_only_the_lower_case_userfield_is_checked():
    c = CommonSubSegment()
    with pytest.raises(TypeMismatchError):
        c.set_args(userfield=1)
    c.set_args(userField={"name": "u", "value": "v"})    # reaches the run-info record unchecked here


def test_add_and_get_steps():
    c = CommonSubSegment()
    assert c.get_teststage("a") is None
    a1 = c.add_teststage(id="a", name="A", index="2", continue_=True, logfilepath="/l")
    a2 = c.add_teststage(id="a", name="A again")
    assert isinstance(a1, TestStage) and c.teststages == [a1, a2]
    assert c.get_teststage("a") is a1 and (a1.index, a1.continue_) == ("2", True)
    assert c.get_teststage(1) is None


@pytest.mark.parametrize("kwargs, error", [
    ({"id": "a"}, MissingArgError),
    ({"name": "A"}, MissingArgError),
    ({"id": None, "name": "A"}, TypeMismatchError),
    ({"id": "a", "name": 1}, TypeMismatchError),
    ({"id": "a", "name": "A", "result": {}}, MissingArgError),
])
def test_add_teststage_refusals_add_nothing(kwargs, error):
    c = CommonSubSegment()
    with pytest.raises(error):
        c.add_teststage(**kwargs)
    assert c.teststages == [] and c.get_teststage("a") is None


def test_many_steps_are_found_by_id_and_follow_an_id_change():
    c = CommonSubSegment()
    steps = [c.add_teststage(id=f"s{i}", name="n") for i in range(500)]
    assert c.get_teststage("s499") is steps[499] and c.get_teststage("s0") is steps[0]
    steps[250].set_args(id="moved")
    assert c.get_teststage("moved") is steps[250] and c.get_teststage("s250") is None
    steps[300].set_args(id="s1")
    assert c.get_teststage("s1") is steps[1]
