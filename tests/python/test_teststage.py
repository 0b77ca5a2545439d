"""The step element: defaults, set_args (all or nothing, description/file/line kept), nested steps,
look-ups and the nesting cap."""
import datetime

import pytest

from elementxml import not_collected, T0, T0_TEXT, dom, pretty, reference_pretty
from tavrin.kivreport.exceptions.argument_errors import MissingArgError, TypeMismatchError
from tavrin.kivreport.testscript import teststage as teststage_module
from tavrin.kivreport.testscript.teststage import TestStage
from tavrin.kivreport.testscript.testsegment import TestSegment
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

not_collected(TestStage, TestSegment)

FRESH_TAGS = ["name", "id", "index", "description", "continue_", "starttime", "xref", "logfile", "runinfo",
              "result", "stoptime", "extra"]


def test_fresh_step(clock):
    clock(T0)
    st = TestStage()
    assert issubclass(TestStage, KivReportElement) and TestStage.valid_section_tags == ["step"]
    assert (st.tag, st.name, st.id, st.index, st.description, st.continue_) == ("step", "step", "step1", "0", "",
                                                                                False)
    assert st.starttime == T0 and st.stoptime == T0 and st.runtime is None
    assert st.extra == {} and st.teststages == [] and st.isstarted() is False
    root = dom(st)
    assert root.tag == "step" and root.attrib == {} and [c.tag for c in root] == FRESH_TAGS
    assert [root.find(t).text for t in ("name", "id", "index", "description", "continue_", "starttime",
                                        "stoptime", "extra")] == [
        "step", "step1", "0", "", "0", T0_TEXT, T0_TEXT, "{}"]
    assert repr(st) == "TestStage" and st.get_tag() == "step"
    assert pretty(st) == reference_pretty(st)


@pytest.mark.parametrize("arg", ["setup", "step", ""])
def test_constructor_argument_is_the_name_never_the_tag(arg):
    st = TestStage(arg)
    assert (st.tag, st.name) == ("step", arg)


def test_fully_set_and_stopped_step_with_nested_steps(clock):
    clock(T0)
    st = TestStage()
    st.set_args(id="s1", name="Step one", index="3", continue_=True, description="does things",
                xref={"file": "t.py", "line": 40}, logfile={"filepath": "/l/run.log", "begin": 7},
                result={"value": "passed"}, extra={"k": "v"})
    a = st.add_teststage(id="a", name="A")
    b = st.add_teststage(id="b", name="B")
    clock(T0 + datetime.timedelta(seconds=2))
    st.stop()
    root = dom(st)
    assert [c.tag for c in root] == FRESH_TAGS[:11] + ["runtime", "extra", "step", "step"]
    assert [c.find("id").text for c in root.findall("step")] == ["a", "b"] and st.teststages == [a, b]
    assert root.find("name").text == "Step one" and root.find("description").text == "does things"
    assert root.find("continue_").text == "1" and root.find("runtime").text == "0:00:02"
    assert root.find("xref/file").text == "t.py" and root.find("xref/line").text == "40"
    assert root.find("logfile").attrib == {"begin": "7", "size": "-1"} and root.find("logfile").text == "run.log"
    assert root.find("result").text == "passed"
    assert pretty(st) == reference_pretty(st)


def test_name_and_description_are_kept_apart():
    st = TestStage()
    st.set_args(description="what it checks")
    assert st.description == "what it checks"
    st.set_args(name="renamed")
    assert (st.name, st.description) == ("renamed", "what it checks")
    st.set_args(description=None)
    assert st.description == ""
    fresh = TestStage()
    fresh.set_args(name="only a name")
    assert (fresh.name, fresh.description, fresh.extra) == ("only a name", "", {})


def test_cross_reference_file_and_line_are_kept_under_their_own_names():
    st = TestStage()
    st.set_args(xref={"file": "a.py", "line": 9})
    assert (st.xref.file, st.xref.line) == ("a.py", 9)
    assert st.extra == {"file": "a.py", "line": 9}
    st.set_args(xref={"line": 10})
    assert st.extra == {"file": "a.py", "line": 10} and st.xref.file == "a.py"
    other = TestStage()
    other.set_args(xref={})
    assert other.extra == {}


def test_cross_reference_then_extra_in_one_call():
    st = TestStage()
    st.set_args(xref={"file": "a.py"}, extra={"mine": 1}, description="d")
    assert st.extra == {"mine": 1} and st.description == "d" and st.xref.file == "a.py"


def test_nil_extra_is_an_empty_mapping_and_later_writes_still_work():
    st = TestStage()
    st.set_args(extra=None)
    assert st.extra == {} and dom(st).find("extra").text == "{}"
    st.set_args(xref={"file": "f.py"})
    assert st.extra == {"file": "f.py"}


@pytest.mark.parametrize("key, value", [("id", None), ("name", None), ("index", None), ("continue_", None)])
def test_nil_plain_values_are_stored_and_left_out_of_the_xml(key, value):
    st = TestStage()
    st.set_args(**{key: value})
    assert getattr(st, key) is None and key not in [c.tag for c in dom(st)]


@pytest.mark.parametrize("kwargs, error", [
    ({"xref": "a.py"}, TypeMismatchError),
    ({"id": 1}, TypeMismatchError),
    ({"name": 2}, TypeMismatchError),
    ({"index": 3}, TypeMismatchError),
    ({"continue_": 1}, TypeMismatchError),
    ({"continue_": "yes"}, TypeMismatchError),
    ({"logfile": "l"}, TypeMismatchError),
    ({"runinfo": 1}, TypeMismatchError),
    ({"result": "passed"}, TypeMismatchError),
    ({"extra": [1]}, TypeMismatchError),
    ({"description": 1}, TypeMismatchError),
    ({"id": "new", "name": "new", "result": {}}, MissingArgError),
    ({"id": "new", "result": None}, MissingArgError),
    ({"id": "new", "xref": {"file": 3}}, TypeMismatchError),
    ({"name": "new", "xref": {"file": "ok.py", "line": "7"}}, TypeMismatchError),
    ({"index": "9", "logfile": {"size": 1.5}}, TypeMismatchError),
])
def test_set_args_is_all_or_nothing(kwargs, error, clock):
    clock(T0)
    st = TestStage()
    st.set_args(id="kept", xref={"file": "k.py"}, description="kept")
    before, extra = pretty(st), dict(st.extra)
    with pytest.raises(error):
        st.set_args(**kwargs)
    assert pretty(st) == before and st.extra == extra and st.id == "kept"


def test_foreign_keys_are_ignored(clock):
    clock(T0)
    st = TestStage()
    before = pretty(st)
    st.set_args(logfilepath="/x", pid="1", clienthost="h", tag="other")
    assert pretty(st) == before


def test_add_and_get_nested_steps():
    st = TestStage()
    assert st.get_teststage("a") is None
    a = st.add_teststage(id="a", name="A", index="1")
    again = st.add_teststage(id="a", name="A2")
    deeper = a.add_teststage(id="deep", name="D")
    assert st.teststages == [a, again] and st.get_teststage("a") is a
    assert st.get_teststage("deep") is None and a.get_teststage("deep") is deeper
    assert a.description == "" and a.index == "1"
    assert st.get_teststage(1) is None


@pytest.mark.parametrize("kwargs, error", [
    ({}, MissingArgError),
    ({"id": "a"}, MissingArgError),
    ({"name": "n"}, MissingArgError),
    ({"id": None, "name": "n"}, TypeMismatchError),
    ({"id": "a", "name": 1}, TypeMismatchError),
    ({"id": "a", "name": "n", "continue_": "no"}, TypeMismatchError),
    ({"id": "a", "name": "n", "xref": {"line": 1.5}}, TypeMismatchError),
])
def test_add_teststage_refusals_add_nothing(kwargs, error):
    st = TestStage()
    with pytest.raises(error):
        st.add_teststage(**kwargs)
    assert st.teststages == []


def test_nesting_at_and_past_the_cap():
    cap = teststage_module.MAX_STEP_DEPTH
    section = TestSegment()
    top = cur = section.add_teststage(id="d1", name="n")
    for depth in range(2, cap + 1):
        cur = cur.add_teststage(id=f"d{depth}", name="n")
    with pytest.raises(RecursionError):
        cur.add_teststage(id="too deep", name="n")
    assert cur.teststages == []
    # the chain at the cap is written whole, by both writers
    out = pretty(section)
    assert out.count("<step>") == cap
    assert out == reference_pretty(section)
    del top


def test_steps_built_outside_a_holder_count_their_own_nesting():
    cap = teststage_module.MAX_STEP_DEPTH
    cur = TestStage()
    for depth in range(2, cap + 1):
        cur = cur.add_teststage(id=f"d{depth}", name="n")
    with pytest.raises(RecursionError):
        cur.add_teststage(id="x", name="n")
