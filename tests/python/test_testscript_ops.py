"""The test script's test cases and common sections: add operations, look-ups through the id index,
and the report tree below a script written by the pretty writer."""
import datetime
import subprocess
import sys

import pytest

from elementxml import not_collected, T0, dom, pretty, reference_pretty
from tavrin.kivreport import LoggingMode
from tavrin.kivreport.exceptions.argument_errors import MissingArgError, TypeMismatchError
from tavrin.kivreport.infra import Checkpoint
from tavrin.kivreport.testscript import TestScript
from tavrin.kivreport.testscript.testoutcome import TestOutcome
from tavrin.kivreport.testscript.testsegment import TestSegment

not_collected(TestScript, TestOutcome, TestSegment)

COMMON = ["commonSetup", "commonVerify", "commonCleanup", "commonModify"]


@pytest.fixture
def script():
    return TestScript("/logs/script.log", LoggingMode.SingleFile)


def test_add_testcase_builds_from_the_request_keys(script):
    tc = script.add_testcase(tcid="tc1", name="Case", description="d", logfilepath="/l", pid="1", clienthost="h")
    assert isinstance(tc, TestOutcome) and script.testcases == [tc]
    assert tc.initinfo.id.attrs["name"] == "tc1" and (tc.name, tc.description) == ("Case", "d")
    assert tc.get_parent() is None                      # the server links it
    assert script.get_testcase("tc1") is tc


@pytest.mark.parametrize("kwargs, error", [
    ({}, MissingArgError),
    ({"tcid": None}, TypeMismatchError),
    ({"tcid": 7}, TypeMismatchError),
    ({"tcid": "t", "name": 1}, TypeMismatchError),
    ({"tcid": "t", "xref": {"line": "1"}}, TypeMismatchError),
    ({"tcid": "t", "result": {}}, MissingArgError),
])
def test_add_testcase_refusals_add_nothing(script, kwargs, error):
    with pytest.raises(error):
        script.add_testcase(**kwargs)
    assert script.testcases == [] and not script.get_testcase("t")
    assert script.add_testcase(tcid="t") is script.get_testcase("t")     # a retry works


@pytest.mark.parametrize("n", [5, 2000])
def test_testcase_lookup_first_added_wins_and_ids_keep_their_type(script, n):
    cases = [script.add_testcase(tcid=str(i)) for i in range(n)]
    dup = script.add_testcase(tcid="1")
    assert all(script.get_testcase(str(i)) is tc for i, tc in enumerate(cases))
    assert script.get_testcase("1") is cases[1] and dup is not cases[1]
    assert not script.get_testcase(1) and not script.get_testcase("missing") and not script.get_testcase(None)


def test_testcase_lookup_after_a_rolled_back_addition(script):
    for i in range(100):
        script.add_testcase(tcid=f"tc{i}")
    added = script.add_testcase(tcid="late")
    del script.testcases[-1]                # taken back, as a failed start does
    assert not script.get_testcase("late")
    again = script.add_testcase(tcid="late")
    assert script.get_testcase("late") is again and again is not added


def test_test_case_ids_do_not_follow_test_management_attributes(script):
    cases = [script.add_testcase(tcid=f"tc{i}") for i in range(40)]
    cases[3].set_args(id={"name": "other"}, name="display")
    assert script.get_testcase("tc3") is cases[3] and not script.get_testcase("other")


def test_subtest_lookup_over_the_test_cases(script):
    a, b = script.add_testcase(tcid="a"), script.add_testcase(tcid="b")
    sb = b.add_subtest(subtcid="s")
    assert script.get_subtest("s") is sb and not script.get_subtest("none")
    sa = a.add_subtest(subtcid="s")
    assert script.get_subtest("s") is sa


def test_common_sections(script):
    for sid in COMMON:
        assert not script.get_testsegment(sid)
    setup = script.add_testsegment(sectionid="commonSetup", description="sets up", pid="1", logfilepath="/l")
    assert isinstance(setup, TestSegment) and setup.tag == "commonSetup" and setup.description == "sets up"
    assert script.commonSetup == [setup] and script.get_testsegment("commonSetup") is setup
    for sid in ("commonVerify", "commonCleanup", "commonModify"):
        assert script.add_testsegment(sectionid=sid).tag == sid
        assert getattr(script, sid)[0] is script.get_testsegment(sid)


@pytest.mark.parametrize("sectionid", ["setup", "section", "test", "commonsetup", ""])
def test_only_common_sections_are_made_here(script, sectionid):
    assert not script.add_testsegment(sectionid=sectionid)
    assert all(getattr(script, sid) == [] for sid in COMMON) and not script.get_testsegment(sectionid)


def test_a_common_section_is_made_once(script):
    first = script.add_testsegment(sectionid="commonVerify")
    assert not script.add_testsegment(sectionid="commonVerify")
    assert script.commonVerify == [first]


@pytest.mark.parametrize("kwargs, error", [
    ({}, MissingArgError),
    ({"sectionid": None}, TypeMismatchError),
    ({"sectionid": 1}, TypeMismatchError),
    ({"sectionid": "commonSetup", "description": 2}, TypeMismatchError),
    ({"sectionid": "commonSetup", "result": {"mode": "auto"}}, MissingArgError),
])
def test_common_section_refusals_make_nothing(script, kwargs, error):
    with pytest.raises(error):
        script.add_testsegment(**kwargs)
    assert script.commonSetup == [] and not script.get_testsegment("commonSetup")


def test_script_xml_places_the_sections_and_test_cases(script, clock):
    clock(T0)
    script.add_testsegment(sectionid="commonCleanup")
    script.add_testcase(tcid="t1")
    script.add_testsegment(sectionid="commonSetup")
    script.add_testcase(tcid="t2")
    script.add_testsegment(sectionid="commonVerify")
    mine = {"commonSetup", "commonVerify", "commonCleanup", "commonModify", "testcase"}
    assert [c.tag for c in dom(script) if c.tag in mine] == ["commonSetup", "testcase", "testcase", "commonVerify",
                                                             "commonCleanup"]


TEXTS = ["plain", "a & b <c>", 'q "x" \'y\'', "üñï ☃ 漢字", "  spaced  ", "", "line\nbreak"]


def build_run(script, clock, cases=4):
    """A script as a run leaves it: common sections with subsections and steps, test cases with sections,
    nested steps, subtests, results and stopped elements, linked as the server links them."""
    clock(T0)
    setup = script.add_testsegment(sectionid="commonSetup", description=TEXTS[1])
    setup.set_parent(script)
    sub = setup.add_commonsubsegment(name="connect", description=TEXTS[3], xref={"file": "c.py", "line": 3})
    sub.set_parent(setup)
    sub.add_teststage(id="1", name=TEXTS[2], index="1").set_parent(sub)
    for c in range(cases):
        tc = script.add_testcase(tcid=f"tc{c}", name=TEXTS[c % len(TEXTS)], description=TEXTS[(c + 1) % len(TEXTS)],
                                 xref={"file": f"tc{c}.py", "line": c + 1}, extra={"k": c})
        tc.set_parent(script)
        sec = tc.add_testsegment(sectionid="setup", extra={"module": "m"})
        sec.set_parent(tc)
        sec.set_args(checkpoint={"name": TEXTS[c % len(TEXTS)], "result": "passed"})
        body = tc.add_testsegment(sectionid=f"body{c}", name=TEXTS[(c + 2) % len(TEXTS)])
        body.set_parent(tc)
        outer = body.add_teststage(id="outer", name="outer", continue_=bool(c % 2))
        outer.set_parent(body)
        inner = outer.add_teststage(id="inner", name=TEXTS[(c + 3) % len(TEXTS)],
                                    result={"value": "failed" if c % 3 == 0 else "passed", "mode": "override"},
                                    xref={"file": "inner.py", "line": 7})
        inner.set_parent(outer)
        st = tc.add_subtest(subtcid=f"s{c}", description=TEXTS[(c + 4) % len(TEXTS)])
        st.set_parent(tc)
        st.add_testsegment(sectionid="cleanup").set_parent(st)
        clock(T0 + datetime.timedelta(seconds=c + 1))
        for e in (inner, outer, body, sec, st, tc):
            e.stop()
        tc.result.set_args(value="passed")
    setup.stop()
    return script


def test_a_run_below_a_script_is_written_as_the_dom_printer_writes_it(script, clock):
    build_run(script, clock)
    assert pretty(script) == reference_pretty(script)


def test_lookups_through_linked_elements_after_a_run(script, clock):
    build_run(script, clock, cases=30)
    tc = script.get_testcase("tc17")
    assert tc.get_testsegment("body17").get_teststage("outer").get_teststage("inner").extra == {
        "file": "inner.py", "line": 7}
    assert tc.get_subtest("s17").get_parent() is tc and tc.get_parent() is script
    assert isinstance(tc.get_testsegment("setup").checkpoints[0], Checkpoint)


def test_the_script_class_hands_out_test_cases_of_their_own_class():
    # In a fresh interpreter that has imported nothing but the script class.
    code = ("from tavrin.kivreport.testscript import TestScript\n"
            "from tavrin.kivreport import LoggingMode\n"
            "s = TestScript('/x.log', LoggingMode.SingleFile)\n"
            "tc = s.add_testcase(tcid='a')\n"
            "print(type(tc).__name__, type(tc.add_testsegment(sectionid='setup')).__name__,\n"
            "      type(s.add_testsegment(sectionid='commonSetup').add_commonsubsegment(name='c')).__name__,\n"
            "      type(tc.add_subtest(subtcid='s')).__name__)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["TestOutcome", "TestSegment", "CommonSubSegment", "SubTestOutcome"]
