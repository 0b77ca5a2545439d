"""The section element: tags, set_args (all or nothing), common subsections, steps, look-ups and XML."""
import collections
import datetime
import types

import pytest

from elementxml import not_collected, T0, T0_TEXT, child_tags, dom, pretty, reference_pretty
from tavrin.kivreport.exceptions.argument_errors import MissingArgError, TypeMismatchError
from tavrin.kivreport.handlers import KivHandler
from tavrin.kivreport.infra import Pause
from tavrin.kivreport.testscript.commonsubsegment import CommonSubSegment
from tavrin.kivreport.testscript.teststage import TestStage
from tavrin.kivreport.testscript.testsegment import TestSegment
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

not_collected(TestStage, TestSegment)

COMMON = ["commonSetup", "commonVerify", "commonCleanup", "commonModify"]


def test_class_constants():
    assert TestSegment.common_section_tags == COMMON
    assert TestSegment.valid_section_tags == ["setup", "cleanup", "section"] + COMMON
    assert TestSegment.children == ["starttime", "name", "description", "xref", "logfile", "runinfo", "checkpoints",
                                    "result", "stoptime", "runtime", "kivhandlers", "pause", "commonsubsegments",
                                    "teststages"]
    assert issubclass(TestSegment, KivReportElement)


@pytest.mark.parametrize("args, tag, name", [
    ((), "section", "section"),
    (("commonVerify",), "commonVerify", "commonVerify"),
    (("setup",), "setup", "setup"),
    (("cleanup",), "cleanup", "cleanup"),
    (("test",), "section", "test"),
    (("sec 7",), "section", "sec 7"),
    (("Setup",), "section", "Setup"),
    (("COMMONSETUP",), "section", "COMMONSETUP"),
])
def test_tag_and_name_from_the_section_id(args, tag, name):
    s = TestSegment(*args)
    assert (s.tag, s.name) == (tag, name)


def test_fresh_section_fields_and_xml(clock):
    clock(T0)
    s = TestSegment("setup")
    assert s.starttime == T0 and s.stoptime == T0 and s.runtime is None and s.pause is None
    assert (s.checkpoints, s.kivhandlers, s.commonsubsegments, s.teststages, s.extra) == ([], [], [], [], {})
    assert (s.description, s.module, s.path) == ("", "", "")
    assert s.xref.tag == "xref" and s.logfile.tag == "logfile" and s.runinfo.tag == "runinfo"
    assert s.result.tag == "result" and s.result.value == ""
    root = dom(s)
    assert root.tag == "setup" and root.attrib == {}
    assert [c.tag for c in root] == ["starttime", "name", "description", "xref", "logfile", "runinfo", "result",
                                     "stoptime"]
    assert [root.find(t).text for t in ("starttime", "name", "description", "stoptime")] == [
        T0_TEXT, "setup", "", T0_TEXT]
    assert pretty(s) == reference_pretty(s)


def test_fully_set_section_writes_every_child_in_order(clock):
    clock(T0)
    s = TestSegment("sec1")
    s.set_args(name="Section one", description="what it does", xref={"file": "a.py", "line": 12},
               checkpoint={"name": "cp1", "result": "passed"}, result={"value": "passed", "mode": "override"},
               logfile={"filepath": "/logs/run.log", "begin": 10, "size": 5})
    s.set_args(checkpoint={"name": "cp2", "result": "failed"})
    s.kivhandlers.append(KivHandler())
    s.pause = Pause()
    s.add_commonsubsegment(name="sub1")
    s.add_teststage(id="st1", name="step one")
    clock(T0 + datetime.timedelta(seconds=3))
    s.stop()
    root = dom(s)
    assert root.tag == "section"
    assert [c.tag for c in root] == ["starttime", "name", "description", "xref", "logfile", "runinfo", "checkpoint",
                                     "checkpoint", "result", "stoptime", "runtime", "kivhandler", "pause",
                                     "subSection", "step"]
    assert root.find("name").text == "Section one" and root.find("description").text == "what it does"
    assert [(c.find("name").text, c.find("result").text) for c in root.findall("checkpoint")] == [
        ("cp1", "passed"), ("cp2", "failed")]
    assert root.find("result").attrib == {"mode": "override"} and root.find("result").text == "passed"
    assert root.find("runtime").text == "0:00:03" and root.find("stoptime").text == "2024-05-01T08:00:03"
    assert root.find("xref/file").text == "a.py" and root.find("xref/line").text == "12"
    assert root.find("logfile").attrib == {"begin": "10", "size": "5"} and root.find("logfile").text == "run.log"
    assert s.path == "a.py"
    assert pretty(s) == reference_pretty(s)


@pytest.mark.parametrize("tag, renamed", [("section", True), ("setup", False), ("cleanup", False),
                                          ("commonSetup", False), ("commonModify", False)])
def test_name_replaces_only_a_plain_sections_name(tag, renamed):
    s = TestSegment(tag)
    s.set_args(name="other")
    assert s.name == ("other" if renamed else tag) and s.tag == tag


def test_foreign_request_keys_change_nothing(clock):
    clock(T0)
    s = TestSegment("setup")
    before = pretty(s)
    s.set_args(pid="42", clienthost="h", sectionid="cleanup", logfilepath="/x.log", unknown=[1])
    assert pretty(s) == before and s.extra == {} and s.tag == "setup"


def _section_with_state():
    s = TestSegment("sec")
    s.set_args(description="kept", checkpoint={"name": "c0", "result": "passed"}, xref={"file": "f.py", "line": 3})
    return s


@pytest.mark.parametrize("kwargs, error", [
    ({"xref": "f.py"}, TypeMismatchError),
    ({"logfile": 1}, TypeMismatchError),
    ({"runinfo": ["x"]}, TypeMismatchError),
    ({"checkpoint": "cp"}, TypeMismatchError),
    ({"result": "passed"}, TypeMismatchError),
    ({"kivhandlers": []}, TypeMismatchError),
    ({"pause": 1}, TypeMismatchError),
    ({"commonsubsegments": []}, TypeMismatchError),
    ({"extra": "x"}, TypeMismatchError),
    ({"description": 5}, TypeMismatchError),
    # nested dictionaries are checked with the rest, before anything changes
    ({"description": "new", "checkpoint": {"name": "c1"}, "result": {}}, MissingArgError),
    ({"description": "new", "result": {"mode": "auto"}}, MissingArgError),
    ({"description": "new", "result": {"value": 3}}, TypeMismatchError),
    ({"name": "n", "extra": {"a": 1}, "xref": {"line": "12"}}, TypeMismatchError),
    ({"description": "new", "xref": {"file": 7}}, TypeMismatchError),
    ({"description": "new", "logfile": {"begin": 2.5}}, TypeMismatchError),
    ({"checkpoint": {"name": "c1"}, "logfile": {"filepath": 3}}, TypeMismatchError),
])
def test_set_args_is_all_or_nothing(kwargs, error, clock):
    clock(T0)
    s = _section_with_state()
    before, extra = pretty(s), dict(s.extra)
    with pytest.raises(error):
        s.set_args(**kwargs)
    assert pretty(s) == before and s.extra == extra and len(s.checkpoints) == 1 and s.name == "sec"


def test_keys_left_open_do_not_replace_the_lists():
    s = TestSegment()
    s.set_args(kivhandlers={"a": 1}, pause="p", commonsubsegments={"b": 2})
    assert s.kivhandlers == [] and s.pause is None and s.commonsubsegments == []


@pytest.mark.parametrize("key", ["xref", "logfile", "runinfo"])
def test_nil_nested_dictionary_is_an_empty_one(key, clock):
    clock(T0)
    s = _section_with_state()
    before = pretty(s)
    s.set_args(**{key: None})
    assert pretty(s) == before


def test_nil_result_is_a_result_without_value():
    s = TestSegment()
    with pytest.raises(MissingArgError):
        s.set_args(result=None, description="x")
    assert s.description == ""


def test_description_and_extra():
    s = TestSegment()
    s.set_args(extra={"description": "from extra", "module": "m1"})
    assert (s.description, s.module) == ("from extra", "m1")
    s.set_args(description="given")
    assert s.extra == {"description": "given", "module": "m1"}
    s.set_args(extra={"other": 1})       # the whole mapping is replaced
    assert (s.description, s.module, s.extra) == ("", "", {"other": 1})
    s.set_args(extra={"module": "m2"}, description="both")   # description lands in the new mapping
    assert s.extra == {"module": "m2", "description": "both"}
    for empty in ("", None):
        s.set_args(description=empty)
        assert s.description == "" and s.extra["description"] == ""
    s.set_args(extra=None)
    assert s.extra == {} and s.description == "" and s.module == ""
    assert dom(s).find("description").text == ""


def test_a_non_text_description_in_extra_is_written_in_its_text_form():
    s = TestSegment()
    s.set_args(extra={"description": 12})
    assert dom(s).find("description").text == "12"


def test_every_checkpoint_is_appended():
    s = TestSegment()
    cp = {"name": "same", "result": "passed"}
    s.set_args(checkpoint=cp)
    s.set_args(checkpoint=cp)
    assert [(c.name, c.result) for c in s.checkpoints] == [("same", "passed")] * 2


@pytest.mark.parametrize("tag, name, text", [
    ("setup", None, "TestSegment(tag='setup', name='setup')"),
    ("section", "", "TestSegment(tag='section', name='')"),
    ("x1", None, "TestSegment(tag='section', name='x1')"),
])
def test_text_form(tag, name, text):
    s = TestSegment(tag)
    if name is not None:
        s.set_args(name=name)
    assert repr(s) == text


def test_add_commonsubsegment():
    s = TestSegment("commonSetup")
    css = s.add_commonsubsegment(name="sub", description="d", xref={"file": "x.py", "line": 4}, pid="1",
                                 logfilepath="/l.log")
    assert isinstance(css, CommonSubSegment) and s.commonsubsegments == [css]
    assert css.tag == "subSection" and css.name == "sub" and css.id.attrs["name"] == "sub"
    assert css.description == "d" and css.path == "x.py"
    assert s.get_commonsubsegment("sub") is css


@pytest.mark.parametrize("kwargs, error", [
    ({}, MissingArgError),
    ({"name": 3}, TypeMismatchError),
    ({"name": "n", "variance": 1}, TypeMismatchError),
    ({"name": "n", "xref": "x.py"}, TypeMismatchError),
    ({"name": "n", "id": "i"}, TypeMismatchError),
    ({"name": "n", "result": {}}, MissingArgError),              # the new subsection's own check
    ({"name": "n", "description": 4}, TypeMismatchError),
])
def test_add_commonsubsegment_refusals_add_nothing(kwargs, error):
    s = TestSegment("commonSetup")
    with pytest.raises(error):
        s.add_commonsubsegment(**kwargs)
    assert s.commonsubsegments == [] and s.get_commonsubsegment("n") is None
    s.add_commonsubsegment(name="n")          # a retry with the same name works
    assert len(s.commonsubsegments) == 1


def test_add_commonsubsegment_takes_a_nil_name():
    s = TestSegment("commonSetup")
    css = s.add_commonsubsegment(name=None)
    assert s.commonsubsegments == [css] and css.name is None and css.id.attrs["name"] is None
    assert s.get_commonsubsegment(None) is css and s.get_commonsubsegment("None") is None


def test_add_teststage():
    s = TestSegment()
    st = s.add_teststage(id="s1", name="first", index="1", continue_=True, logfilepath="/l.log")
    assert isinstance(st, TestStage) and s.teststages == [st]
    assert (st.id, st.name, st.index, st.continue_) == ("s1", "first", "1", True)


@pytest.mark.parametrize("kwargs, error", [
    ({"name": "n"}, MissingArgError),
    ({"id": "s1"}, MissingArgError),
    ({"id": None, "name": "n"}, TypeMismatchError),
    ({"id": 1, "name": "n"}, TypeMismatchError),
    ({"id": "s1", "name": "n", "index": 2}, TypeMismatchError),   # the new step's own check
    ({"id": "s1", "name": "n", "result": {"mode": "auto"}}, MissingArgError),
])
def test_add_teststage_refusals_add_nothing(kwargs, error):
    s = TestSegment()
    with pytest.raises(error):
        s.add_teststage(**kwargs)
    assert s.teststages == [] and s.get_teststage("s1") is None


def test_lookups_first_added_wins_and_ids_keep_their_type():
    s = TestSegment("commonSetup")
    assert s.get_commonsubsegment("a") is None and s.get_teststage("a") is None
    first, second = s.add_commonsubsegment(name="a"), s.add_commonsubsegment(name="a")
    assert s.get_commonsubsegment("a") is first and first is not second
    s1, s2 = s.add_teststage(id="1", name="x"), s.add_teststage(id="1", name="y")
    assert s.get_teststage("1") is s1
    assert s.get_teststage(1) is None and s.get_commonsubsegment(None) is None


def test_get_teststage_searches_only_the_sections_own_steps():
    s = TestSegment()
    outer = s.add_teststage(id="outer", name="o")
    outer.add_teststage(id="inner", name="i")
    css = s.add_commonsubsegment(name="sub")
    css.add_teststage(id="insub", name="i")
    assert s.get_teststage("outer") is outer
    assert s.get_teststage("inner") is None and s.get_teststage("insub") is None


@pytest.mark.parametrize("n", [3, 200])
def test_step_lookup_follows_an_id_change(n):
    s = TestSegment()
    steps = [s.add_teststage(id=f"s{i}", name="n") for i in range(n)]
    assert all(s.get_teststage(f"s{i}") is st for i, st in enumerate(steps))
    last = steps[-1]
    last.set_args(id="renamed")
    assert s.get_teststage(f"s{n - 1}") is None and s.get_teststage("renamed") is last
    last.id = "by-assignment"
    assert s.get_teststage("renamed") is None and s.get_teststage("by-assignment") is last
    # a later step that takes the id of an earlier one does not win; an earlier one that takes a later
    # step's id does
    last.set_args(id="s0")
    assert s.get_teststage("s0") is steps[0]
    steps[0].set_args(id="z")
    assert s.get_teststage("s0") is last and s.get_teststage("z") is steps[0]
    steps[1].set_args(id="s0")
    assert s.get_teststage("s0") is steps[1]


@pytest.mark.parametrize("n", [3, 200])
def test_lookup_follows_changes_made_to_the_list_itself(n):
    s = TestSegment()
    steps = [s.add_teststage(id=f"s{i}", name="n") for i in range(n)]
    del s.teststages[0]
    assert s.get_teststage("s0") is None and s.get_teststage("s1") is steps[1]
    extra = TestStage()
    extra.set_args(id="appended")
    s.teststages.append(extra)
    assert s.get_teststage("appended") is extra
    s.teststages = []
    assert s.get_teststage("s1") is None and s.get_teststage("appended") is None


def test_commonsubsegment_lookup_follows_an_id_change():
    s = TestSegment("commonVerify")
    subs = [s.add_commonsubsegment(name=f"c{i}") for i in range(50)]
    subs[10].set_args(id={"name": "moved"})
    assert s.get_commonsubsegment("moved") is subs[10] and s.get_commonsubsegment("c10") is None
    subs[20].set_args(name="display only")       # the display name is not the id
    assert s.get_commonsubsegment("c20") is subs[20]


def test_is_last_commonsubsegment_closed():
    s = TestSegment("commonSetup")
    assert s.is_last_commonsubsegment_closed() is True
    a = s.add_commonsubsegment(name="a")
    assert s.is_last_commonsubsegment_closed() is False
    a.stop()
    assert s.is_last_commonsubsegment_closed() is True
    b = s.add_commonsubsegment(name="b")
    assert s.is_last_commonsubsegment_closed() is False
    b.stop()
    s.add_commonsubsegment(name="c")
    assert s.is_last_commonsubsegment_closed() is False


def test_a_stopped_section_still_takes_changes(clock):
    clock(T0)
    s = TestSegment()
    s.stop()
    s.set_args(description="late")
    s.add_teststage(id="late", name="late")
    assert s.isstopped() and s.description == "late" and child_tags(s)[-1] == "step"


def test_a_mapping_with_keys_that_are_not_texts_is_taken_where_a_dictionary_is_stored():
    s = TestSegment()
    given = {1: "a", "module": "m"}
    s.set_args(extra=given)
    assert s.extra == given and s.module == "m" and s.description == ""
    before = pretty(s)
    for kwargs in ({"xref": {1: "a"}}, {"checkpoint": {2: "b"}}, {"result": {3: "c"}}, {"extra": {}, "runinfo": {4: 1}}):
        with pytest.raises(TypeError, match="keywords must be strings"):  # they would be keyword values
            s.set_args(**kwargs)
    assert pretty(s) == before and s.extra == given


def _segment_described(given):
    s = TestSegment()
    s.set_args(extra=given, description="d")
    return s.extra, {"description": "d"}


def _step_given_a_cross_reference(given):
    t = TestStage("n")
    t.set_args(extra=given)
    t.set_args(xref={"file": "f.py", "line": 3})
    return t.extra, {"file": "f.py", "line": 3}


def _slice_given_its_begin(given):
    from tavrin.kivreport.infra import LogFile
    lf = LogFile()
    lf.attrs = given
    lf.set_args(begin=7)
    return lf.attrs, {"begin": 7}


# An entry the element adds to a mapping of the caller's goes into that very mapping, as an item
# assignment would: the caller's other entries stay.
@pytest.mark.parametrize("change", [_segment_described, _step_given_a_cross_reference, _slice_given_its_begin])
def test_an_entry_added_to_a_callers_mapping_keeps_its_other_entries(change):
    given = {1: "a"}
    held, added = change(given)
    assert held is given
    assert given == {1: "a", **added}


class ReadOnly(collections.abc.Mapping):
    """A mapping of the caller's own that takes no item assignment."""

    def __init__(self, d):
        self._d = dict(d)

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


class Refusing(collections.UserDict):
    """A mapping whose item assignment fails once it is made."""

    def __init__(self, d):
        super().__init__(d)
        self.made = True

    def __setitem__(self, k, v):
        if getattr(self, "made", False):
            raise KeyError("refused")
        super().__setitem__(k, v)


def _log_slice():
    from tavrin.kivreport.infra import LogFile
    return LogFile()


# operation: (the element, the mapping field it adds an entry to, the operation)
ADDS_AN_ENTRY = {
    "a slice given its begin": (_log_slice, "attrs", lambda e: e.set_args(begin=9, filepath="other.log")),
    "a section described": (TestSegment, "extra", lambda e: e.set_args(description="d")),
    "a step given a cross-reference": (lambda: TestStage("n"), "extra", lambda e: e.set_args(xref={"file": "f.py"})),
}


# An entry added to a mapping of the caller's that refuses it fails as the item assignment does, and
# the mapping keeps its entries (it is not replaced by one with the new entry alone).
@pytest.mark.parametrize("kind, error, text", [
    (types.MappingProxyType, TypeError, "'mappingproxy' object does not support item assignment"),
    (ReadOnly, TypeError, "'ReadOnly' object does not support item assignment"),
    (Refusing, KeyError, "'refused'"),
])
@pytest.mark.parametrize("op", ADDS_AN_ENTRY)
def test_an_entry_refused_by_a_callers_mapping_fails_and_keeps_its_entries(op, kind, error, text):
    make, field, add = ADDS_AN_ENTRY[op]
    e = make()
    given = kind({"begin": 1, "size": 2, "note": "n"})
    setattr(e, field, given)
    before = pretty(e)
    with pytest.raises(error) as got:
        add(e)
    assert str(got.value) == text
    assert getattr(e, field) is given and dict(given) == {"begin": 1, "size": 2, "note": "n"}
    assert pretty(e) == before


@pytest.mark.parametrize("cls, names", [
    (TestSegment, ["description", "path", "module"]),
    (CommonSubSegment, ["path", "module"]),
])
def test_assigning_a_read_only_property_names_it(cls, names):
    e = cls()
    for name in names:
        with pytest.raises(AttributeError, match=f"property '{name}' of '{cls.__name__}' object has no setter"):
            setattr(e, name, "x")


# A mapping that takes no item assignment at all refuses the call before any of its keys changes the
# element, whichever key would have added the entry.
@pytest.mark.parametrize("kind", [types.MappingProxyType, ReadOnly])
@pytest.mark.parametrize("make, field, change", [
    (TestSegment, "extra", lambda e: e.set_args(name="renamed", description="d")),
    (lambda: TestStage("n"), "extra", lambda e: e.set_args(id="other", name="renamed", xref={"file": "f.py"})),
    (_log_slice, "attrs", lambda e: e.set_args(filepath="other.log", begin=9)),
])
def test_a_read_only_mapping_refuses_the_whole_call(kind, make, field, change):
    e = make()
    setattr(e, field, kind({"note": "n"}))
    before = pretty(e)
    with pytest.raises(TypeError, match="does not support item assignment"):
        change(e)
    assert pretty(e) == before


# The same call may replace the mapping first: the entry then goes into the new one, and the old one,
# which takes no item assignment, is left as it was.
@pytest.mark.parametrize("kind", [types.MappingProxyType, ReadOnly])
def test_an_entry_goes_into_the_mapping_that_the_same_call_gives(kind):
    e = TestSegment()
    old = e.extra = kind({"note": "n"})
    e.set_args(extra={"a": 1}, description="d")
    assert dict(e.extra) == {"a": 1, "description": "d"} and dict(old) == {"note": "n"}


class RaisingOn(collections.UserDict):
    """A mapping whose item assignment of one key fails. Broken: once that has failed, every later
    assignment or deletion fails too, so that nothing can be put back into it."""

    def __init__(self, d, key, broken=False):
        super().__init__(d)
        self.key, self.broken, self.failed = key, broken, False

    def __setitem__(self, k, v):
        if getattr(self, "failed", False) and self.broken:
            raise RuntimeError("broken")
        if k == getattr(self, "key", None):
            self.failed = True
            raise KeyError(k)
        super().__setitem__(k, v)

    def __delitem__(self, k):
        if self.failed and self.broken:
            raise RuntimeError("broken")
        super().__delitem__(k)


def _step_with_a_slice():
    t = TestStage("n")
    t.logfile  # the child the mapping is handed to
    return t


# case: (the element, the path of the mapping field, the mapping's entries, the key it refuses, the call)
PART_WAY = {
    "a slice given begin then size": (
        _log_slice, ["attrs"], {"note": "n"}, "size", lambda e: e.set_args(begin=9, size=4, filepath="o.log")),
    "a slice whose begin was there": (
        _log_slice, ["attrs"], {"begin": 1}, "size", lambda e: e.set_args(begin=9, size=4)),
    "a step renamed then given file and line": (
        lambda: TestStage("n"), ["extra"], {"note": "n"}, "line",
        lambda e: e.set_args(id="other", name="renamed", xref={"file": "f.py", "line": 3})),
    "a section renamed then described": (
        TestSegment, ["extra"], {"note": "n"}, "description",
        lambda e: e.set_args(name="renamed", xref={"file": "f.py"}, description="d")),
    "a section given records then described": (
        TestSegment, ["extra"], {"note": "n"}, "description",
        lambda e: e.set_args(runinfo={"comment": "c", "userField": {"name": "u", "value": "v"}},
                             checkpoint={"name": "cp"}, description="d")),
    "a step whose nested slice refuses size": (
        _step_with_a_slice, ["logfile", "attrs"], {"note": "n"}, "size",
        lambda e: e.set_args(id="other", result={"value": "passed"}, logfile={"begin": 1, "size": 2})),
}


def _holder_and_name(e, path):
    for name in path[:-1]:
        e = getattr(e, name)
    return e, path[-1]


# A call whose entry is refused by the caller's mapping part-way, after it changed other fields and
# other entries of that mapping, leaves the element and the mapping as they were before the call.
@pytest.mark.parametrize("case", PART_WAY)
def test_a_call_refused_part_way_by_a_callers_mapping_changes_nothing(case):
    make, path, entries, key, call = PART_WAY[case]
    e = make()
    holder, name = _holder_and_name(e, path)
    given = RaisingOn(entries, key)
    setattr(holder, name, given)
    before = pretty(e)
    with pytest.raises(KeyError) as got:
        call(e)
    assert got.value.args == (key,)
    assert getattr(holder, name) is given and dict(given) == entries
    assert pretty(e) == before


class RefusingDescription(dict):
    def __setitem__(self, k, v):
        if k == "description":
            raise KeyError(k)
        super().__setitem__(k, v)


# A mapping handed in by the very call that then adds an entry to it: the field it replaced is back.
def test_a_mapping_handed_in_by_the_refused_call_is_taken_back():
    s = TestSegment()
    s.set_args(extra={"a": 1})
    before = pretty(s)
    with pytest.raises(KeyError):
        # Its key that is no text keeps it the caller's own mapping, held as it is.
        s.set_args(extra=RefusingDescription({1: "a"}), description="d")
    assert s.extra == {"a": 1}
    assert pretty(s) == before


# A mapping that also refuses to be put back: the call still fails with the first error, and
# everything else is put back.
def test_a_mapping_that_cannot_be_put_back_keeps_the_first_error():
    t = TestStage("n")
    t.set_args(id="first")
    given = RaisingOn({}, "line", broken=True)
    t.extra = given
    with pytest.raises(KeyError) as got:
        t.set_args(id="other", name="renamed", xref={"file": "f.py", "line": 3})
    assert got.value.args == ("line",)
    assert (t.id, t.name, t.xref.file) == ("first", "n", "")
    assert t.extra is given and dict(given) == {"file": "f.py"}
