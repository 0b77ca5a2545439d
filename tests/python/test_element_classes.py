"""Every element reaches Python as its own class, whichever modules the program imported: each class
is built in an interpreter that imported only its own module, and every element reachable through
its child and element fields must have the class it has once every module of the package is loaded."""
import json
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

WALK = str(Path(__file__).with_name("element_walk.py"))
# Fields that hold elements without being written as children.
ELEMENT_FIELDS = ["logfile", "receive", "result", "runinfo", "initinfo", "xref", "image", "abort", "pauses", "userfields"]


def run(*args, names=()):
    out = subprocess.run([sys.executable, WALK, *args], input=json.dumps(list(names)), capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    # A class that cannot be loaded is reported as unraisable: it must never happen.
    assert out.stderr == "", out.stderr[-3000:]
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def classes():
    return run("classes")


@pytest.fixture(scope="module")
def expected(classes):
    """The walk of every class, and the names to read, with every module loaded."""
    names = set(ELEMENT_FIELDS)
    walks = {}
    for _ in range(2):  # a second round reads the child names that any class declares, in every class
        with ThreadPoolExecutor(8) as pool:
            results = pool.map(lambda c: run("build", c, "--all", names=sorted(names)), classes)
        walks = dict(zip(classes, results))
        for w in walks.values():
            names.update(w["children"])
    return sorted(names), walks


def test_every_class_of_the_package_is_found(classes):
    # Guards the walk below against finding nothing: the containers, the records and the contexts.
    for name in ("testscript.TestScript", "testsuite.jobrun.JobRun", "runinfo.RunInfo", "infra.LogFile",
                 "testscript.testoutcome.TestOutcome", "tsinitinfo.brixtree.brixpackage.BrixPackage"):
        assert "tavrin.kivreport." + name in classes


@pytest.fixture(scope="module")
def fresh(classes, expected):
    """The walk of every class in an interpreter that imported only the class's module."""
    names, _ = expected
    with ThreadPoolExecutor(8) as pool:
        return dict(zip(classes, pool.map(lambda c: run("build", c, names=names), classes)))


def test_a_class_imported_alone_gives_every_element_it_holds_its_own_class(classes, expected, fresh):
    _, walks = expected
    wrong = {c: [(path, got, want) for (path, got), (_, want) in zip(fresh[c]["elements"], walks[c]["elements"])
                 if got != want]
             for c in classes}
    assert {c: w for c, w in wrong.items() if w} == {}
    assert {c: len(fresh[c]["elements"]) for c in classes} == {c: len(walks[c]["elements"]) for c in classes}
    # The walk reaches the elements it is about: a script's summary, a job run's run info.
    held = {cls for w in walks.values() for _, cls in w["elements"]}
    assert {"tavrin.kivreport.results.summary.Summary", "tavrin.kivreport.runinfo.RunInfo",
            "tavrin.kivreport.infra.LogFile"} <= held


def test_a_class_module_loads_no_module_of_the_classes_it_only_holds(classes, fresh):
    # A module imports the modules of the classes it builds on; the classes of the elements it holds
    # load when an element first reaches Python, so no module keeps a list of them.
    class_modules = {c.rpartition(".")[0] for c in classes}

    def with_packages(module):
        parts = module.split(".")
        return {".".join(parts[:i]) for i in range(1, len(parts) + 1)}

    extra = {}
    for c in classes:
        allowed = set().union(*map(with_packages, [c.rpartition(".")[0], *fresh[c]["bases"]]))
        extra[c] = sorted(class_modules.intersection(fresh[c]["imported"]) - allowed)
    assert {c: e for c, e in extra.items() if e} == {}
    # Guards the check against seeing no import: a module loads its bases' modules.
    assert "tavrin.kivreport.testscript.basetestoutcome" in fresh["tavrin.kivreport.testscript.testoutcome.TestOutcome"]["imported"]


def test_a_server_imported_alone_hands_out_its_tree_as_their_own_classes(expected):
    names, _ = expected
    want, got = run("server", "--all", names=names), run("server", names=names)
    assert [o for o in want["outcomes"] if not o.endswith(": ok")] == []
    assert got["outcomes"] == want["outcomes"]
    assert got["elements"] == want["elements"]
    kinds = {cls.rpartition(".")[2] for _, cls in want["elements"]}
    assert {"TestSuite", "JobRun", "TestScript", "TestOutcome", "SubTestOutcome", "TestSegment", "TestStage",
            "CommonSubSegment", "KivHandler", "UserField", "Abort", "Checkpoint"} <= kinds


def test_no_element_becomes_another_element_class_by_class_assignment(classes):
    # The native object stays what it was built as, so its Python class must too: every pair of the
    # package's element classes, the base included, refused in both ways of assigning.
    outcomes = run("assign")
    n = len(classes) + 1
    assert len(outcomes) == 2 * n * (n - 1)
    assert {pair: got for pair, got in outcomes.items() if got != "TypeError"} == {}


ASSIGN_SUBCLASS = """
import gc, json, sys
import xml.etree.ElementTree as ET
from tavrin.kivreport.clean import Clean, CleanInit

# No slots of their own: the interpreter sees one layout in all of them and the bound classes.
class A(Clean):
    __slots__ = ()
    def get_tag(self):
        return "a"

class B(Clean):
    __slots__ = ()
    def get_tag(self):
        return "b"

class C(CleanInit):
    __slots__ = ()

class D(Clean):
    def get_tag(self):
        return "d"

class E(Clean):
    def get_tag(self):
        return "e"

classes = {"Clean": Clean, "CleanInit": CleanInit, "A": A, "B": B, "C": C, "D": D, "E": E}
src, dst = (classes[n] for n in sys.argv[1:])
obj = src()
try:
    obj.__class__ = dst
    got = "accepted"
except TypeError:
    got = "TypeError"
gc.collect()  # the collector's view of the element
parent = ET.Element("p")
obj.generate_dom(parent)  # the core asks the object's class for its tag
print(json.dumps([got, type(obj).__name__, parent[0].tag]))
"""


# A Python subclass instance may become another Python subclass of the same bound class, as the
# interpreter allows between two Python classes of one layout: its native object (the one made for
# Python subclasses of that class) is the same kind, and the core asks the object's current class
# for replacements at each call. Every other change would make the native object another kind.
@pytest.mark.parametrize("src, dst, want", [
    ("A", "B", ["accepted", "B", "b"]),
    ("D", "E", ["accepted", "E", "e"]),
    ("Clean", "A", ["TypeError", "Clean", "clean"]),
    ("A", "Clean", ["TypeError", "A", "a"]),
    ("A", "C", ["TypeError", "A", "a"]),
    ("Clean", "C", ["TypeError", "Clean", "clean"]),
    ("C", "Clean", ["TypeError", "C", "initinfo"]),
])
def test_class_assignment_between_python_subclasses(src, dst, want):
    out = subprocess.run([sys.executable, "-c", ASSIGN_SUBCLASS, src, dst], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr[-3000:]
    assert json.loads(out.stdout) == want


FAILED_LOAD = """
import sys
from tavrin.kivreport.testscript.testoutcome import TestOutcome

SECTION = "tavrin.kivreport.testscript.testsegment"
assert SECTION not in sys.modules

class Refuse:
    armed = True

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if cls.armed and name == SECTION:
            raise {error}("no section today")
        return None

sys.meta_path.insert(0, Refuse)
tc = TestOutcome("tc")
try:
    tc.add_testsegment(sectionid="s")
    print("no error")
except {error} as err:
    print(type(err).__name__, err)
try:
    tc.sections[0]
    print("no error")
except {error} as err:
    print(type(err).__name__, err)
Refuse.armed = False
section = tc.get_testsegment("s")
print(type(section).__name__, hasattr(section, "add_teststage"), section is tc.sections[0])
"""


# A class whose module cannot load now (memory, an import hook) is not given up for good: the error
# reaches the caller, no Python object is made for the element, and the next access loads it again.
@pytest.mark.parametrize("error", ["ImportError", "MemoryError"])
def test_a_failed_class_load_reaches_the_caller_and_binds_nothing(error):
    out = subprocess.run([sys.executable, "-c", FAILED_LOAD.format(error=error)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stderr == ""
    assert out.stdout.splitlines() == [f"{error} no section today"] * 2 + ["TestSegment True True"]
