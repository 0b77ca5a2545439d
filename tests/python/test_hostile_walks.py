"""Report walks and element operations while Python code that they call (a text form, an override)
takes apart the tree they walk: each answer is built from what the tree holds as the walk goes on,
and nothing reads an element that the code let go. Run under the sanitized modules as well."""
import datetime
import importlib
import subprocess
import sys
import textwrap

import pytest

from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
from kivcalls import SUITE, req, step


class Hostile:
    """A value whose text and representation forms run `act` once, then read "hostile"."""
    def __init__(self, act):
        self.act = act

    def _fire(self):
        act, self.act = self.act, None
        if act:
            act()
        return "hostile"

    __str__ = __repr__ = _fire


def play(r, scripts=2, cases=2):
    """`scripts` test scripts of `cases` test cases each, with sections, nested steps, diagnostics and
    a subtest; ME is left at the job run."""
    r.start_testsuite(dict(SUITE))
    r.start_jobrun(req())
    for s in range(scripts):
        r.start_testscript(req(logfilepath="l", taskid=f"task{s}"))
        for c in range(cases):
            r.start_testcase(req(tcid=f"tc{c}", logfilepath="l"))
            r.start_subtest(req(subtcid="sub", logfilepath="l"))
            r.stop_subtest(req(result={"value": "passed"}))
            r.start_testsegment(req(sectionid="setup", logfilepath="l"))
            r.start_teststage(step(1))
            r.start_teststage(step(2))
            r.stop_teststage(req(result={"value": "passed"}))
            r.stop_teststage(req(result={"value": "failed"}))
            r.stop_testsegment(req(result={"value": "passed"}))
            r.stop_testcase(req(result={"value": "passed"}))
        r.stop_testscript(req())
    jobrun = r._kivreport.testsuite.jobrun
    for script in jobrun.testscripts:
        for tc in script.testcases:
            tc.sections[0].runinfo.set_args(diag="d")
            tc.sections[0].teststages[0].runinfo.set_args(diag="sd")


def _script(r, i=0):
    return r._kivreport.testsuite.jobrun.testscripts[i]


def _empty(owner, field):
    """An act that takes every item out of the list in `owner.field`."""
    return lambda: getattr(owner, field).clear()


# Where a hostile value goes (given the runner), what it empties, and the call that walks over it.
def _result_empties_cases(r):
    script = _script(r)
    script.testcases[0].result.value = Hostile(_empty(script, "testcases"))


def _step_result_empties_steps(r):
    section = _script(r).testcases[0].sections[0]
    section.teststages[0].teststages[0].result.value = Hostile(_empty(section, "teststages"))


def _step_diag_empties_steps(r):
    section = _script(r).testcases[0].sections[0]
    inner = section.teststages[0].teststages[0]
    inner.runinfo.set_args(diag="x")
    inner.runinfo.diags.items[0] = Hostile(_empty(section, "teststages"))


def _case_name_empties_scripts(r):
    jobrun = r._kivreport.testsuite.jobrun
    jobrun.testscripts[0].testcases[0].initinfo.name = Hostile(_empty(jobrun, "testscripts"))


def _path_empties_cases(r):
    script = _script(r)
    script.testcases[0].initinfo.xref.file = Hostile(_empty(script, "testcases"))


def _diag_empties_sections(r):
    tc = _script(r).testcases[0]
    tc.sections[0].runinfo.diags.items[0] = Hostile(_empty(tc, "sections"))


def _taskid_empties_scripts(r):
    jobrun = r._kivreport.testsuite.jobrun
    jobrun.testscripts[0].initinfo.taskid = Hostile(_empty(jobrun, "testscripts"))


def _diagnostics(r):
    r.stop_jobrun(req())
    return r.generate_diagnostics_report(req())


def _html(r):
    r.stop_jobrun(req())
    r.generate_html_logs(req(file="page.html"))
    with open("page.html", encoding="utf-8") as f:
        return f.read()


WALKS = {
    "diagnostics report, a result empties the test cases": (_result_empties_cases, _diagnostics),
    "diagnostics report, a step's result empties the steps": (_step_result_empties_steps, _diagnostics),
    "script report, a result empties the test cases": (_result_empties_cases, lambda r: r.generate_script_report(req())),
    "script report, a path empties the test cases": (_path_empties_cases, lambda r: r.generate_script_report(req())),
    "script report, a step's result empties the steps": (
        _step_result_empties_steps, lambda r: r.generate_script_report(req())),
    "test-management records, a result empties the test cases": (
        _result_empties_cases, lambda r: r.generate_vanta_results()),
    "test-management records, a diagnostics line empties the sections": (
        _diag_empties_sections, lambda r: r.generate_vanta_results()),
    "test-management records, a step's diagnostics line empties the steps": (
        _step_diag_empties_steps, lambda r: r.generate_vanta_results()),
    "HTML log view, a name empties the scripts": (_case_name_empties_scripts, _html),
    "summary, a task id empties the scripts": (_taskid_empties_scripts, lambda r: r.get_summary_test(req())),
    "rerun info, a task id empties the scripts": (_taskid_empties_scripts, lambda r: r.get_rerun_info(req())),
}


@pytest.mark.parametrize("plant, walk", WALKS.values(), ids=list(WALKS))
def test_a_walk_whose_text_forms_empty_what_it_walks(local, plant, walk):
    play(local)
    plant(local)
    answer = walk(local)
    assert "hostile" in str(answer).lower()


def test_a_handler_whose_tag_empties_the_handlers_is_not_read_after():
    from tavrin.kivreport.handlers import InfraHandlerSection
    from tavrin.kivreport.testsuite import TestSuite

    class Emptying(InfraHandlerSection):
        def get_tag(self):
            suite.setuphandlers.clear()
            return "setup"

    suite = TestSuite()
    for name in ("a", "b"):
        h = Emptying()
        h.name = name
        suite.setuphandlers.append(h)
    del h
    assert suite.get_infrahandler("setup", "z") is None
    assert suite.setuphandlers == []


def _section(module, cls):
    return getattr(importlib.import_module(f"tavrin.kivreport.{module}"), cls)()


SECTIONS = [("testscript.testsegment", "TestSegment"), ("handlers", "InfraHandlerSection")]


@pytest.mark.parametrize("module, cls", SECTIONS)
@pytest.mark.parametrize("ring", ["its tag is itself", "its name is itself", "two name each other"])
def test_a_representation_that_holds_itself_raises_recursion_error(module, cls, ring):
    a, b = _section(module, cls), _section(module, cls)
    a.tag = b.tag = "t"
    if ring == "its tag is itself":
        a.tag = a
    elif ring == "its name is itself":
        a.name = a
    else:
        a.name, b.name = b, a
    try:
        with pytest.raises(RecursionError):
            repr(a)
    finally:
        a.tag = a.name = b.name = None  # the rings are not left to the collector


# Each walk runs in a thread of its own with a small stack, in a child interpreter: a walk that
# overflows the native stack takes the child down instead of the test run.
_SMALL_STACK_WALK = textwrap.dedent("""
    import importlib, sys, threading
    from tavrin.kivreport import _package
    from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

    def tag_is_itself():
        a = importlib.import_module("tavrin.kivreport.testscript.testsegment").TestSegment()
        a.tag = a
        try:
            repr(a)
        finally:
            a.tag = None

    def xml_of_a_deep_chain():
        chain = [KivReportElement()]
        for _ in range(5000):
            nxt = KivReportElement()
            chain[-1].child = nxt
            chain.append(nxt)
        try:
            _package._pretty_xml(chain[0])
        finally:
            for e in reversed(chain[:-1]):
                del e.child

    def run(walk):
        try:
            walk()
            print("no error")
        except Exception as e:
            print(type(e).__name__)

    threading.stack_size(int(sys.argv[2]) * 1024)
    t = threading.Thread(target=run, args=(globals()[sys.argv[1]],))
    t.start()
    t.join()
""")


@pytest.mark.parametrize("walk", ["tag_is_itself", "xml_of_a_deep_chain"])
@pytest.mark.parametrize("stack_kib", [256, 512])
def test_native_recursion_is_refused_before_a_small_thread_stack_runs_out(walk, stack_kib):
    out = subprocess.run([sys.executable, "-c", _SMALL_STACK_WALK, walk, str(stack_kib)],
                         capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout) == (0, "RecursionError\n"), out.stderr[-2000:]


class _Falsy:
    def __bool__(self):
        return False

    def __repr__(self):
        return "falsy"

    __str__ = __repr__


def test_a_false_valued_name_is_left_out_of_a_sections_representation():
    s = _section("testscript.testsegment", "TestSegment")
    s.tag = "t"
    s.name = _Falsy()
    assert "falsy" not in repr(s)
    s.name = "n"
    assert "name='n'" in repr(s)


class MySub(KivReportElement):
    pass


@pytest.mark.parametrize("cls", [KivReportElement, MySub])
@pytest.mark.parametrize("args, kw", [((1,), {}), ((), {"x": 1}), ((None, None), {})])
def test_the_bare_element_takes_no_arguments(cls, args, kw):
    with pytest.raises(TypeError, match=rf"^{cls.__name__}\(\) takes no arguments$"):
        cls(*args, **kw)


def test_the_read_only_check_holds_the_mapping_its_instance_test_drops():
    import collections.abc
    from tavrin.kivreport.runinfo.userfield import UserField

    class Dropping(collections.abc.Mapping):
        """A read-only mapping whose instance test replaces the field that holds it."""
        def __getitem__(self, k):
            raise KeyError(k)

        def __iter__(self):
            return iter(())

        def __len__(self):
            return 0

        @property
        def __class__(self):
            e.attrs = {}
            return Dropping

    e = UserField()
    e.attrs = Dropping()
    with pytest.raises(TypeError, match="does not support item assignment"):
        e.set_args(name="n", value="v")
    assert e.attrs == {}


def test_a_foreign_value_whose_instance_test_drops_it_from_its_field_is_read_whole():
    from tavrin.kivreport import _package
    from tavrin.kivreport.testscript.testsegment import TestSegment

    class Sneaky:
        """Claims to be a dictionary; reading its class drops it from the field it is in."""

        @property
        def __class__(self):
            seg.extra = []
            return dict

    seg = TestSegment()
    seg.extra = Sneaky()
    _package._pretty_xml(seg)
    assert list(seg.extra) == []
