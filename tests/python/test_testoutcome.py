"""Test cases and subtests and their common base: fields, set_args (all or nothing), sections,
subtests, handler look-ups, extra attributes, log slices and XML."""
import datetime

import pytest

from elementxml import not_collected, T0, T0_TEXT, dom, pretty, reference_pretty
from tavrin.kivreport import LoggingMode
from tavrin.kivreport.exceptions.argument_errors import MissingArgError, TypeMismatchError
from tavrin.kivreport.handlers import InfraHandlerSection, KivHandler
from tavrin.kivreport.testscript import TestScript
from tavrin.kivreport.testscript.basetestoutcome import BaseTestOutcome
from tavrin.kivreport.testscript.subtestoutcome import SubTestOutcome
from tavrin.kivreport.testscript.testoutcome import TestOutcome
from tavrin.kivreport.testscript.testsegment import TestSegment
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

not_collected(TestScript, TestOutcome, TestSegment)

BASE_FIELDS = ["starttime", "initinfo", "runinfo", "setup", "test", "sections", "cleanup", "result",
               "testoutcomehandlers", "stoptime", "runtime", "kivhandlers", "pause", "vantaextra", "extra"]
TC_CHILDREN = ["pretestcasehandlers", "starttime", "initinfo", "runinfo", "setup", "test", "sections", "subtests",
               "cleanup", "result", "testoutcomehandlers", "stoptime", "runtime", "posttestcasehandlers",
               "kivhandlers", "pause"]
ST_CHILDREN = ["starttime", "initinfo", "runinfo", "setup", "test", "sections", "cleanup", "result",
               "testoutcomehandlers", "stoptime", "runtime", "kivhandlers", "pause"]


def test_classes_and_child_lists():
    assert issubclass(TestOutcome, BaseTestOutcome) and issubclass(SubTestOutcome, BaseTestOutcome)
    assert not issubclass(SubTestOutcome, TestOutcome) and issubclass(BaseTestOutcome, KivReportElement)
    assert TestOutcome.children == TC_CHILDREN and SubTestOutcome.children == ST_CHILDREN


def test_base_fields_in_order(clock):
    clock(T0)
    b = BaseTestOutcome()
    assert list(b.get_children()) == BASE_FIELDS and b.get_tag() == "notag"
    assert (b.setup, b.test, b.cleanup, b.runtime, b.pause, b.vantaextra) == (None,) * 6
    assert (b.sections, b.testoutcomehandlers, b.kivhandlers, b.extra) == ([], [], [], {})
    assert b.starttime == T0 == b.stoptime and b.result.value == "" and b.result.attrs == {"mode": "auto"}


@pytest.mark.parametrize("cls, ident, tag, choice, text, children", [
    (TestOutcome, "tc1", "testcase", "tc", "Testcase(id=tc1)", TC_CHILDREN),
    (SubTestOutcome, "st1", "subtest", "subtc", "SubTest(id=st1)", ST_CHILDREN),
])
def test_fresh_test_and_subtest(cls, ident, tag, choice, text, children, clock):
    clock(T0)
    t = cls(ident)
    assert t.tag == tag and repr(t) == text
    idr = t.initinfo.id
    assert (idr.attrs["name"], idr.idtypechoice, idr.idtypevalue) == (ident, choice, ident)
    assert list(t.get_children()) == children
    root = dom(t)
    assert root.tag == tag and root.attrib == {}
    assert [c.tag for c in root] == ["starttime", "initinfo", "runinfo", "result", "stoptime"]
    assert root.find("starttime").text == T0_TEXT == root.find("stoptime").text
    assert (t.module, t.name, t.description, t.path) == ("", t.initinfo.name, t.initinfo.description,
                                                         t.initinfo.xref.file)
    assert pretty(t) == reference_pretty(t)


def test_fields_of_their_own():
    tc, st = TestOutcome("tc"), SubTestOutcome("st")
    assert (tc.pretestcasehandlers, tc.subtests, tc.posttestcasehandlers) == ([], [], [])
    for name in ("pretestcasehandlers", "subtests", "posttestcasehandlers"):
        assert not hasattr(st, name)
    assert list(tc.get_children())[:1] == ["pretestcasehandlers"]


def test_fully_set_test_case_writes_children_in_order(clock):
    clock(T0)
    tc = TestOutcome("tc1", name="Case one", description="desc", xref={"file": "case.py"},
                     result={"value": "failed", "mode": "override"}, extra={"e": 1})
    tc.pretestcasehandlers.append(InfraHandlerSection("pretestcaseHandler", "pre"))
    tc.add_testsegment(sectionid="setup")
    tc.add_testsegment(sectionid="body")
    sub = tc.add_subtest(subtcid="sub1")
    tc.add_testsegment(sectionid="cleanup")
    tc.testoutcomehandlers.append(InfraHandlerSection("testoutcomeHandler", "out"))
    tc.posttestcasehandlers.append(InfraHandlerSection("posttestcaseHandler", "post"))
    tc.kivhandlers.append(KivHandler())
    clock(T0 + datetime.timedelta(seconds=4))
    tc.stop()
    root = dom(tc)
    assert [c.tag for c in root] == ["pretestcaseHandler", "starttime", "initinfo", "runinfo", "setup", "section",
                                     "cleanup", "subtest", "result", "testoutcomeHandler", "stoptime", "runtime",
                                     "posttestcaseHandler", "kivhandler"]
    assert root.find("result").text == "failed" and root.find("runtime").text == "0:00:04"
    assert (tc.name, tc.description, tc.path, tc.module) == ("Case one", "desc", "case.py", "")
    assert sub.tag == "subtest" and tc.subtests == [sub]
    assert "extra" not in [c.tag for c in root] and "vantaextra" not in [c.tag for c in root]
    assert pretty(tc) == reference_pretty(tc)


def _tc_with_state():
    tc = TestOutcome("tc")
    tc.set_args(name="kept", description="kept", extra={"x": 1}, result={"value": "passed"})
    return tc


@pytest.mark.parametrize("key, bad", [
    ("description", 1), ("fwversion", 1), ("hwversion", 1), ("swversion", 1), ("tstversion", 1),
    ("platform", 1), ("interface", 1), ("logfile", "l"), ("name", 1), ("pargs", 1), ("dut", 1), ("xref", "x"),
    ("id", "i"), ("abort", "a"), ("comment", [1]), ("diag", 1), ("error", "e"), ("userField", "u"),
    ("pause", "p"), ("unpause", 1.5), ("unpause", [1]), ("result", "passed"), ("scriptname", 1), ("extra", "x"),
])
def test_set_args_type_errors_change_nothing(key, bad, clock):
    clock(T0)
    tc = _tc_with_state()
    before, extra = pretty(tc), dict(tc.extra)
    with pytest.raises(TypeMismatchError):
        tc.set_args(**{"description": "changed", key: bad})
    assert pretty(tc) == before and tc.extra == extra and tc.description == "kept"


@pytest.mark.parametrize("kwargs, error", [
    ({"description": "changed", "result": {}}, MissingArgError),
    ({"description": "changed", "result": None}, MissingArgError),
    ({"name": "changed", "result": {"mode": "override"}}, MissingArgError),
    ({"name": "changed", "result": {"value": 1}}, TypeMismatchError),
    ({"name": "changed", "xref": {"line": "3"}}, TypeMismatchError),
    ({"name": "changed", "logfile": {"begin": 1.5}}, TypeMismatchError),
    ({"name": "changed", "extra": {"y": 2}, "result": {}}, MissingArgError),
])
def test_nested_errors_change_nothing(kwargs, error, clock):
    clock(T0)
    tc = _tc_with_state()
    before, extra = pretty(tc), dict(tc.extra)
    with pytest.raises(error):
        tc.set_args(**kwargs)
    assert pretty(tc) == before and tc.extra == extra and tc.name == "kept"


@pytest.mark.parametrize("value", [1, "1", True, None])
def test_unpause_takes_integers_and_text(value):
    TestOutcome("tc").set_args(unpause=value)


def test_set_args_applies_what_it_names():
    tc = TestOutcome("tc")
    tc.set_args(pid="1", clienthost="h", tcid="other", logfilepath="/x")   # foreign keys only
    assert tc.initinfo.id.attrs["name"] == "tc" and tc.name == ""
    tc.set_args(name="N", description="D", swversion="1.2", result={"mode": "override", "value": "passed"})
    assert (tc.name, tc.description, tc.initinfo.swversion) == ("N", "D", "1.2")
    assert (tc.result.value, tc.result.attrs["mode"]) == ("passed", "override")
    tc.set_args(extra={"a": 1})
    tc.set_args(extra={"b": 2})
    assert tc.extra == {"b": 2}
    tc.set_args(extra=None)
    assert tc.extra == {}


def test_constructor_takes_the_request_keys_and_refuses_bad_ones():
    tc = TestOutcome("tc", name="n", comment="c", pid="1")
    assert tc.name == "n"
    with pytest.raises(TypeMismatchError):
        TestOutcome("tc", name=1)
    with pytest.raises(TypeMismatchError):
        TestOutcome(None)
    with pytest.raises(TypeError):
        SubTestOutcome("st", name="n")


@pytest.mark.parametrize("cls, text", [(TestOutcome, "Testcase(id=7)"), (SubTestOutcome, "SubTest(id=7)")])
def test_an_id_that_is_not_nil_is_taken_as_it_comes(cls, text):
    t = cls(7)
    assert repr(t) == text
    assert t.initinfo.id.attrs["name"] == 7 and t.initinfo.id.idtypevalue == 7
    with pytest.raises(TypeMismatchError):
        cls(None)


def test_scriptname_is_applied_once_linked_to_the_enclosing_script():
    script = TestScript("/logs/s.log", LoggingMode.SingleFile)
    tc = script.add_testcase(tcid="tc1", scriptname="early")
    assert script.initinfo.script.name == ""          # not linked yet
    tc.set_parent(script)
    assert script.initinfo.script.name == "early"
    tc.set_args(scriptname="later")
    assert script.initinfo.script.name == "later"
    st = tc.add_subtest(subtcid="s1")
    st.set_parent(tc)
    st.set_args(scriptname="from subtest")
    assert script.initinfo.script.name == "from subtest"


def test_scriptname_without_an_enclosing_script_is_ignored(clock):
    clock(T0)
    tc = TestOutcome("tc", scriptname="nowhere")
    holder = TestSegment("sec")
    before = pretty(holder)
    tc.set_parent(holder)
    assert tc.set_args(scriptname="still nowhere") is None
    assert pretty(holder) == before and not hasattr(holder, "initinfo")


def test_vantaextra():
    tc = TestOutcome("tc")
    tc.set_vantaextra()
    assert tc.vantaextra == {}
    tc.set_vantaextra(a="abc", b="Mixed Ü")
    tc.set_vantaextra(c="x", a="new")
    assert tc.vantaextra == {"a": "NEW", "b": "MIXED Ü", "c": "X"}
    with pytest.raises(TypeMismatchError):
        tc.set_vantaextra(d="ok", e=5)
    assert tc.vantaextra == {"a": "NEW", "b": "MIXED Ü", "c": "X"}
    assert "vantaextra" not in [c.tag for c in dom(tc)]


def test_vantaextra_upper_cases_every_code_point_as_the_interpreter_does():
    every = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    tc = TestOutcome("tc")
    tc.set_vantaextra(all="".join(every))
    got = tc.vantaextra["all"]
    if got != "".join(every).upper():  # name the first character that differs
        for ch in every:
            tc.set_vantaextra(one=ch)
            assert (ch, tc.vantaextra["one"]) == (ch, ch.upper())


@pytest.mark.parametrize("given, stored", [
    ("ß ǆ ﬀ ᾳ ⅰ ⓐ ａ ẁ", "SS Ǆ FF ΑΙ Ⅰ Ⓐ Ａ Ẁ"),
    ("աբգ ნ ŉ ΐ", "ԱԲԳ Ნ ʼN \u0399\u0308\u0301"),
    ("a\udc80b\ud83d\ude00", "A\ufffdB\ufffd\ufffd"),  # lone surrogates, one U+FFFD each
])
def test_vantaextra_values(given, stored):
    tc = TestOutcome("tc")
    tc.set_vantaextra(v=given)
    assert tc.vantaextra["v"] == stored


def test_a_lone_surrogate_is_stored_as_the_replacement_character():
    tc = TestOutcome("tc")
    tc.extra["k"] = "x\ud800"
    tc.set_args(description="\udfff")
    assert tc.extra["k"] == "x\ufffd" and tc.description == "\ufffd"


def test_add_testsegment_and_lookup_by_section_id():
    tc = TestOutcome("tc")
    setup = tc.add_testsegment(sectionid="setup")
    plain = tc.add_testsegment(sectionid="sec9", pid="1", logfilepath="/l")
    named = tc.add_testsegment(sectionid="sec10", name="Shown name")
    assert isinstance(setup, TestSegment) and tc.sections == [setup, plain, named]
    assert (setup.tag, setup.name, plain.tag, plain.name, named.tag, named.name) == (
        "setup", "setup", "section", "sec9", "section", "Shown name")
    assert tc.get_testsegment("setup") is setup and tc.get_testsegment("sec9") is plain
    # looked up by the section id, which a display name does not change
    assert tc.get_testsegment("sec10") is named and tc.get_testsegment("Shown name") is None
    plain.set_args(name="renamed later")
    assert tc.get_testsegment("sec9") is plain
    again = tc.add_testsegment(sectionid="setup")       # no duplicate test here: first added wins
    assert tc.get_testsegment("setup") is setup and tc.sections[-1] is again


@pytest.mark.parametrize("kwargs, error", [
    ({}, MissingArgError),
    ({"sectionid": None}, TypeMismatchError),
    ({"sectionid": 3}, TypeMismatchError),
    ({"sectionid": "s", "name": 1}, TypeMismatchError),
    ({"sectionid": "s", "xref": "x"}, TypeMismatchError),
    ({"sectionid": "s", "id": "i"}, TypeMismatchError),
    ({"sectionid": "s", "result": {}}, MissingArgError),
    ({"sectionid": "s", "xref": {"file": "f", "line": "1"}}, TypeMismatchError),
])
def test_add_testsegment_refusals_add_nothing(kwargs, error):
    tc = SubTestOutcome("st")
    with pytest.raises(error):
        tc.add_testsegment(**kwargs)
    assert tc.sections == [] and tc.get_testsegment("s") is None
    assert tc.add_testsegment(sectionid="s") is tc.get_testsegment("s")


def test_is_last_testsegment_closed():
    tc = TestOutcome("tc")
    assert tc.is_last_testsegment_closed() is True
    a = tc.add_testsegment(sectionid="a")
    b = tc.add_testsegment(sectionid="b")
    a.stop()
    assert tc.is_last_testsegment_closed() is False
    b.stop()
    assert tc.is_last_testsegment_closed() is True


def test_subtests_of_a_test_case():
    tc = TestOutcome("tc")
    assert tc.get_subtest("s") is None and tc.is_last_subtest_closed() is True
    first = tc.add_subtest(subtcid="s", name="first", logfilepath="/l", pid="9")
    second = tc.add_subtest(subtcid="s", name="second")
    third = tc.add_subtest(subtcid="1")
    assert isinstance(first, SubTestOutcome) and tc.subtests == [first, second, third]
    assert tc.get_subtest("s") is first and first.name == "first"
    assert tc.get_subtest("1") is third and tc.get_subtest(1) is None
    first.stop()
    assert tc.is_last_subtest_closed() is False
    third.stop()
    assert tc.is_last_subtest_closed() is True
    first.set_args(id={"name": "other"})    # the subtest id is the one it was made with
    assert tc.get_subtest("s") is first and tc.get_subtest("other") is None


@pytest.mark.parametrize("kwargs, error", [
    ({}, MissingArgError),
    ({"subtcid": None}, TypeMismatchError),
    ({"subtcid": 5}, TypeMismatchError),
    ({"subtcid": "s", "variance": 1}, TypeMismatchError),
    ({"subtcid": "s", "name": 1}, TypeMismatchError),
    ({"subtcid": "s", "xref": "x"}, TypeMismatchError),
    ({"subtcid": "s", "id": 1}, TypeMismatchError),
    ({"subtcid": "s", "description": 1}, TypeMismatchError),
    ({"subtcid": "s", "result": {"mode": "auto"}}, MissingArgError),
])
def test_add_subtest_refusals_add_nothing(kwargs, error):
    tc = TestOutcome("tc")
    with pytest.raises(error):
        tc.add_subtest(**kwargs)
    assert tc.subtests == [] and tc.get_subtest("s") is None
    assert tc.add_subtest(subtcid="s") is tc.get_subtest("s")


def test_many_subtests_are_found_by_id():
    tc = TestOutcome("tc")
    subs = [tc.add_subtest(subtcid=f"s{i}") for i in range(300)]
    assert all(tc.get_subtest(f"s{i}") is s for i, s in enumerate(subs))
    for _ in range(100):
        del tc.subtests[0]
    assert tc.get_subtest("s5") is None and tc.get_subtest("s150") is subs[150]


@pytest.mark.parametrize("tag, expected", [
    ("pretestcaseHandler", "pre"), ("posttestcaseHandler", "post"), ("testoutcomeHandler", "out"),
    ("setupHandler", None), ("pretestHandler", None), ("", None),
])
def test_test_case_handler_lookup(tag, expected):
    tc = TestOutcome("tc")
    pre1, pre2 = InfraHandlerSection("pretestcaseHandler", "h"), InfraHandlerSection("pretestcaseHandler", "h")
    tc.pretestcasehandlers.extend([pre1, pre2])
    handlers = {"pre": pre1, "post": InfraHandlerSection("posttestcaseHandler", "h"),
                "out": InfraHandlerSection("testoutcomeHandler", "h")}
    tc.posttestcasehandlers.append(handlers["post"])
    tc.testoutcomehandlers.append(handlers["out"])
    found = tc.get_infrahandler(tag, "h")
    assert found is (handlers[expected] if expected else None)
    assert tc.get_infrahandler(tag, "other") is None


def test_subtest_handler_lookup_knows_only_its_test_outcome_handlers():
    st = SubTestOutcome("st")
    assert st.get_infrahandler("testoutcomeHandler", "h") is None
    a, b = InfraHandlerSection("testoutcomeHandler", "h"), InfraHandlerSection("testoutcomeHandler", "h")
    st.testoutcomehandlers.extend([a, b])
    assert st.get_infrahandler("testoutcomeHandler", "h") is a
    for tag in ("pretestcaseHandler", "posttestcaseHandler", "setupHandler"):
        assert st.get_infrahandler(tag, "h") is None


def _grow(path, n):
    with open(path, "ab") as f:
        f.write(b"x" * n)


@pytest.mark.parametrize("cls, ident", [(TestOutcome, "tc"), (SubTestOutcome, "st")])
def test_single_file_log_slice(cls, ident, tmp_path):
    log = tmp_path / "run.log"
    _grow(log, 100)
    t = cls(ident)
    t.start_logfile(str(log))
    lf = t.initinfo.logfile
    assert lf.filepath == str(log) and lf.attrs["begin"] == 100 and t.get_logfile() is lf
    _grow(log, 150)
    t.stop_logfile()
    assert lf.attrs == {"begin": 100, "size": 150}


def test_logging_mode_is_asked_at_each_call(tmp_path):
    log = tmp_path / "run.log"
    _grow(log, 40)
    script = TestScript(str(log), LoggingMode.FilePerTestcase)
    tc = script.add_testcase(tcid="tc")
    tc.start_logfile(str(log))                 # not linked yet: single file, begin recorded
    assert tc.initinfo.logfile.attrs["begin"] == 40
    tc.set_parent(script)
    _grow(log, 10)
    tc.stop_logfile()                          # now one file per test case: size left alone
    assert tc.initinfo.logfile.attrs == {"begin": 40, "size": -1}
    other = script.add_testcase(tcid="tc2")
    other.set_parent(script)
    other.start_logfile(str(log))
    assert other.initinfo.logfile.filepath == str(log) and other.initinfo.logfile.attrs == {"begin": 0, "size": -1}


def test_unreadable_log_file(tmp_path):
    tc = TestOutcome("tc")
    with pytest.raises(OSError):
        tc.start_logfile(str(tmp_path / "missing.log"))
    assert tc.initinfo.logfile.filepath == "" and tc.initinfo.logfile.attrs == {"begin": 0, "size": -1}
    log = tmp_path / "run.log"
    _grow(log, 10)
    tc.start_logfile(str(log))
    log.unlink()
    tc.stop_logfile()                          # a size that cannot be read is stored as -1
    assert tc.initinfo.logfile.attrs == {"begin": 10, "size": -1}


def test_a_log_file_that_shrank_gives_no_negative_size(tmp_path):
    log = tmp_path / "run.log"
    _grow(log, 50)
    st = SubTestOutcome("st")
    st.start_logfile(str(log))
    log.write_bytes(b"")
    st.stop_logfile()
    assert st.initinfo.logfile.attrs["size"] == -1


def test_begin_held_as_decimal_text(tmp_path):
    log = tmp_path / "run.log"
    _grow(log, 30)
    tc = TestOutcome("tc")
    tc.start_logfile(str(log))
    tc.initinfo.logfile.attrs["begin"] = "10"
    tc.stop_logfile()
    assert tc.initinfo.logfile.attrs["size"] == 20


def test_handler_lookup_is_traced_as_a_decorated_operation(caplog):
    tc = TestOutcome("tc")
    h = InfraHandlerSection("pretestcaseHandler", "h")
    tc.pretestcasehandlers.append(h)
    with caplog.at_level("DEBUG", logger="tavrin.kivreport.toplevel.decorators"):
        assert tc.get_infrahandler("pretestcaseHandler", "h") is h
    lines = [r.getMessage() for r in caplog.records if r.name == "tavrin.kivreport.toplevel.decorators"]
    assert lines[0] == "############### Entering get_infrahandler ###############"
    assert lines[1].startswith("Arguments are: (Testcase(id=tc), 'pretestcaseHandler', 'h')")
    assert lines[2] == "Returning InfraHandlerSection(tag='pretestcaseHandler', name='h')"
    assert lines[3] == "############### Exiting get_infrahandler  ###############"
