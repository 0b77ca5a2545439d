"""A Python value that a native operation drops is released once the operation has returned: its
finaliser finds the operation done, whatever it then does to the element, and never runs in the
middle of one."""
import gc
import subprocess
import sys
import weakref

import pytest

from tavrin.kivreport.testscript import TestScript as Script
from tavrin.kivreport.testscript.testoutcome import TestOutcome as Outcome
from tavrin.kivreport.testscript.testsegment import TestSegment as Section
from tavrin.kivreport.testscript.teststage import TestStage as Step
from tavrin.kivreport.testsuite.jobrun import JobRun
from tavrin.kivreport.tsinitinfo import TsInitInfo
from tavrin.kivreport.toplevel.plainlist import PlainList


class Bomb:
    """Stands in a field that an operation replaces; once dropped, it notes what the field then
    holds and deletes it, or replaces it with another of its kind."""

    def __init__(self, element, field, replace=False):
        self.element, self.field, self.replace, self.seen = element, field, replace, []

    def __del__(self):
        self.seen.append(repr(getattr(self.element, self.field, None)))
        if self.replace:
            setattr(self.element, self.field, "replaced")
        else:
            delattr(self.element, self.field)


def in_field(field):
    """Plants the bomb in the element's field that the operation replaces when it holds no list or
    record."""
    def plant(e, replace):
        bomb = Bomb(e, field, replace)
        setattr(e, field, bomb)
        return bomb
    return plant


def in_extra_file(e, replace):
    bomb = Bomb(e, "extra", replace)
    e.extra = {"file": bomb}
    return bomb


def in_logfile_path(e, replace):
    lf = e.logfile
    bomb = Bomb(lf, "filepath", replace)
    lf.filepath = bomb
    return bomb


# (element, where the bomb goes, operation, what the bomb's field holds once the operation is done)
OPERATIONS = {
    "JobRun.add_testscript": (JobRun, in_field("testscripts"), lambda e: e.add_testscript(Script("/l", 1)), "[TestScript]"),
    "PlainList.append": (lambda: PlainList("t"), in_field("items"), lambda e: e.append("v"), "['v']"),
    "add_testsegment": (lambda: Outcome("tc"), in_field("sections"), lambda e: e.add_testsegment(sectionid="s"),
                        "[TestSegment(tag='section', name='s')]"),
    "add_subtest": (lambda: Outcome("tc"), in_field("subtests"), lambda e: e.add_subtest(subtcid="st"), "[SubTest(id=st)]"),
    "set_vantaextra": (lambda: Outcome("tc"), in_field("vantaextra"), lambda e: e.set_vantaextra(a="b"), "{'a': 'B'}"),
    "section add_teststage": (Section, in_field("teststages"), lambda e: e.add_teststage(id="p", name="P"), "[TestStage]"),
    "step add_teststage": (Step, in_field("teststages"), lambda e: e.add_teststage(id="p", name="P"), "[TestStage]"),
    "add_commonsubsegment": (Section, in_field("commonsubsegments"), lambda e: e.add_commonsubsegment(name="c"),
                             "[SubSection(id='c', name='c')]"),
    "add_testcase": (lambda: Script("/l", 1), in_field("testcases"), lambda e: e.add_testcase(tcid="t"), "[Testcase(id=t)]"),
    "script add_testsegment": (lambda: Script("/l", 1), in_field("commonSetup"),
                               lambda e: e.add_testsegment(sectionid="commonSetup"),
                               "[TestSegment(tag='commonSetup', name='commonSetup')]"),
    "a step's xref": (Step, in_extra_file, lambda e: e.set_args(xref={"file": "f", "line": 1}),
                      "{'file': 'f', 'line': 1}"),
    "set_args checkpoint": (Section, in_field("checkpoints"), lambda e: e.set_args(checkpoint={"name": "a"}),
                            "[Checkpoint]"),
    "start_logfile": (Section, in_logfile_path, lambda e: e.start_logfile("/tmp/x.log"), "'/tmp/x.log'"),
}


@pytest.mark.parametrize("replace", [False, True], ids=["deletes", "replaces"])
@pytest.mark.parametrize("name", OPERATIONS)
def test_a_finaliser_of_a_replaced_field_runs_after_the_operation(name, replace):
    make, plant, operation, after = OPERATIONS[name]
    e = make()
    seen = plant(e, replace).seen
    operation(e)
    assert seen == [after]


# (the record whose set_args takes the key, the key and its value, the field the key replaces when it
# holds no list or record, what that field holds once the call is done)
SET_ARGS_KEYS = {
    "userField": (lambda: Section().runinfo, "userField", {"name": "a", "value": "b"}, "userfields",
                  "[UserField]"),
    "error": (lambda: Section().runinfo, "error", {"name": "a", "value": "b"}, "errors",
              "[{'name': 'a', 'value': 'b'}]"),
    "comment": (lambda: Section().runinfo, "comment", "c", "comments", "PlainList"),
    "host": (TsInitInfo, "host", "h1", "hosts", "PlainList"),
}


@pytest.mark.parametrize("name", SET_ARGS_KEYS)
def test_set_args_keys_that_replace_a_field_finish_before_its_finaliser(name):
    make, key, value, field, after = SET_ARGS_KEYS[name]
    record = make()
    seen = in_field(field)(record, False).seen
    record.set_args(**{key: value})
    assert seen == [after]


def test_a_finaliser_that_asks_a_child_for_its_dying_parent_gets_none():
    class Asker:
        def __init__(self, child):
            self.child, self.parents = child, []

        def __del__(self):
            self.parents.append(self.child.get_parent())

    parent = Section()
    child = parent.add_teststage(id="c", name="C")
    asker = Asker(child)
    parents = asker.parents
    parent.extra["asker"] = asker
    parent.again = parent.extra  # one dictionary in two fields
    del asker, parent
    gc.collect()
    assert parents == [None]


class Holder:
    pass


def test_a_long_chain_of_values_each_held_by_the_one_before_is_released_without_deep_recursion():
    head = Section()
    e = head
    for _ in range(100_000):
        nxt = Section()
        e.extra["next"] = nxt
        e = nxt
    tail = Holder()
    e.extra["tail"] = tail
    tail = weakref.ref(tail)
    del e, nxt
    assert tail() is not None
    del head
    assert tail() is None


def test_a_log_file_that_only_a_replaced_get_logfile_holds_lives_through_start_logfile(tmp_path):
    log = tmp_path / "x.log"
    log.write_text("12345")
    attrs = []

    class Fresh(Outcome):
        def get_logfile(self):
            lf = Outcome("other").get_logfile()  # its owner goes at once: only this answer holds it
            attrs.append(lf.attrs)  # the view holds the dictionary, not the log file
            return lf

    Fresh("tc").start_logfile(str(log))
    assert attrs[0]["begin"] == 5


# Reads that make the Python object of what a field or container holds, in an interpreter that has
# not loaded the class of that object yet: loading it runs Python code (here a replaced
# `__import__`, as an import hook or the collector's finalisers would), which drops the field or
# item the read started from. Each case: what is built, the change the hook makes once, the read.
CLASS_LOADS = {
    "a field": ("s = TestSegment()", "del s.runinfo", "s.runinfo", "RunInfo"),
    "a list's item": ("s = TestSegment(); s.set_args(checkpoint={'name': 'a'}); v = s.checkpoints",
                      "v.clear()", "v[0]", "Checkpoint"),
    "an iterated item": ("s = TestSegment(); s.set_args(checkpoint={'name': 'a'}); v = s.checkpoints",
                         "v.clear()", "next(iter(v))", "Checkpoint"),
    "a comparison's other side": ("s = TestSegment(); s.set_args(checkpoint={'name': 'a'}); v = s.checkpoints; w = [1]",
                                  "w.clear()", "(v == w, v < w)", "(False, False)"),
    "the logging mode": ("s = TestSegment(); s._logging = 2",
                         "[setattr(s, f'f{i}', i) for i in range(200)]", "s._logging",
                         "<LoggingMode.FilePerTestcase: 2>"),
}

CLASS_LOAD_PROGRAM = """
import builtins
from tavrin.kivreport.testscript.testsegment import TestSegment
{build}
real, armed = builtins.__import__, [True]
def hook(name, *args, **kwargs):
    if armed and name.startswith("tavrin"):
        armed.clear()
        {change}
    return real(name, *args, **kwargs)
builtins.__import__ = hook
print(repr({read}))
"""


@pytest.mark.parametrize("name", CLASS_LOADS)
def test_a_read_that_loads_a_class_holds_what_it_read(name):
    build, change, read, want = CLASS_LOADS[name]
    program = CLASS_LOAD_PROGRAM.format(build=build, change=change, read=read)
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.strip() == want


def test_a_class_that_cannot_load_raises_at_each_read_and_binds_nothing():
    program = """
import builtins
from tavrin.kivreport.testscript.testsegment import TestSegment
s = TestSegment()
real, tries = builtins.__import__, []
def hook(name, *args, **kwargs):
    if name == "tavrin.kivreport.runinfo" and len(tries) < 2:
        tries.append(name)
        raise ImportError("refused")
    return real(name, *args, **kwargs)
builtins.__import__ = hook
for _ in range(2):
    try:
        s.runinfo
    except ImportError as err:
        print(err, len(tries))
print(type(s.runinfo).__name__, len(tries))
"""
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.splitlines() == ["refused 1", "refused 2", "RunInfo 2"]


# Reads that reach the same element again while its class loads, from a finder on the meta path (an
# import hook). The inner load is refused, so the inner read raises and makes no Python object for the
# element; the outer load then finds the real class, and the element keeps the one object that the
# outer read made. Each case: what is built, the read, the module, the class.
REENTERED_READS = {
    "a field": ("s = TestSegment()", "s.runinfo", "tavrin.kivreport.runinfo", "RunInfo"),
    "a list's item": ("s = TestSegment(); s.set_args(checkpoint={'name': 'a'})", "s.checkpoints[0]",
                      "tavrin.kivreport.infra", "Checkpoint"),
    "a dict's value": ("s = TestSegment(); s.set_args(checkpoint={'name': 'a'}); s.extra = {'k': s.checkpoints}",
                       "s.extra['k'][0]", "tavrin.kivreport.infra", "Checkpoint"),
}

REENTERED_READ_PROGRAM = """
import sys
from tavrin.kivreport.testscript.testsegment import TestSegment
{build}
inner, depth = [], [0]
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            depth[0] += 1
            try:
                if depth[0] > 1:
                    raise ImportError("refused inside the hook")
                if not inner:
                    try:
                        inner.append({read})
                    except ImportError as err:
                        inner.append(err)
            finally:
                depth[0] -= 1
        return None
sys.meta_path.insert(0, Finder())
outer = {read}
print(inner[0], outer is {read}, type(outer).__name__)
"""


@pytest.mark.parametrize("name", REENTERED_READS)
def test_a_read_again_while_its_class_loads_keeps_one_python_object(name):
    build, read, module, cls = REENTERED_READS[name]
    program = REENTERED_READ_PROGRAM.format(build=build, read=read, module=module)
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.splitlines() == [f"refused inside the hook True {cls}"]
