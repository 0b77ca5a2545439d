"""Python subclasses of the element classes: the base's `__init__` arguments build the element as a
direct call does, an element touched before that stays sound, and building reaches replacements."""
import contextlib
import datetime
import gc
import importlib
import pkgutil
import xml.etree.ElementTree as ET

import pytest

import tavrin.kivreport
from tavrin.kivreport.clean import Clean
from tavrin.kivreport.exceptions.argument_errors import TypeMismatchError
from tavrin.kivreport.handlers import InfraHandlerSection, KivHandler
from tavrin.kivreport.infra import Checkpoint, ErrorType, LogFile, Pause, XRef
from tavrin.kivreport.testscript.commonsubsegment import CommonSubSegment
from tavrin.kivreport.testscript.subtestoutcome import SubTestOutcome
from tavrin.kivreport.testscript.testoutcome import TestOutcome as Case
from tavrin.kivreport.testscript.testscripthalt import TestScriptHalt as ScriptHalt
from tavrin.kivreport.testscript.testsegment import TestSegment as Section
from tavrin.kivreport.testscript.teststage import TestStage as Step
from tavrin.kivreport.toplevel.kivreport_top import KivReport
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
from tavrin.kivreport.toplevel.plainlist import PlainList

T0 = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)


def xml_of(element):
    if isinstance(element, KivReport):  # the report root builds its own document
        return ET.tostring(element.generate_dom(), encoding="unicode")
    parent = ET.Element("p")
    element.generate_dom(parent)
    return ET.tostring(parent, encoding="unicode")


def passing_through(cls):
    """A subclass whose own `__init__` hands everything to the base's."""
    class Sub(cls):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
    return Sub


def touching_first(cls):
    """A subclass whose `__init__` reads and sets fields and calls operations before the base's."""
    class Early(cls):
        def __init__(self, *args, **kwargs):
            self.get_tag(), self.get_children(), self.get_attrs(), self._get_type_as_str()
            self.early = 1
            super().__init__(*args, **kwargs)
            del self.early
    return Early


@pytest.fixture(autouse=True)
def frozen(clock):
    clock(T0)


@pytest.mark.parametrize("cls, args, kwargs", [
    (Section, ("setup",), {}),
    (Section, ("commonVerify",), {}),
    (Section, ("test",), {}),
    (InfraHandlerSection, ("setupHandler", "h1"), {}),
    (Checkpoint, (), {"name": "c1", "result": "passed"}),
    (LogFile, ("info",), {"begin": 5, "size": "7", "filepath": "/l/run.log"}),
    (XRef, ("where",), {"file": "t.py", "line": 12}),
    (Pause, (), {"condition": "door open", "pausefile": "/p"}),
    (ErrorType, (), {"cause": "script"}),
    (ScriptHalt, ("/abort.txt",), {}),
    (Step, ("setup",), {}),
    (Clean, ("x",), {}),
    (KivHandler, ("x",), {}),
    (Case, ("tc1",), {"name": "case one", "xref": {"file": "t.py", "line": 3}}),
    (SubTestOutcome, ("st1",), {}),
    (PlainList, ("hosts",), {}),
])
@pytest.mark.parametrize("subclass", [passing_through, touching_first])
def test_the_base_init_arguments_build_as_a_direct_call(cls, args, kwargs, subclass):
    direct = cls(*args, **kwargs)
    sub = subclass(cls)(*args, **kwargs)
    assert xml_of(sub) == xml_of(direct)
    assert sub.get_tag() == direct.get_tag()


@pytest.mark.parametrize("cls, args, kwargs, error", [
    (LogFile, (), {"begin": 2.5}, TypeMismatchError),
    (XRef, ("a", "b"), {}, TypeError),
    (Case, ("tc1",), {"name": 5}, TypeMismatchError),
    (PlainList, (), {}, TypeError),
    (Section, ("a", "b"), {}, TypeError),
])
@pytest.mark.parametrize("subclass", [passing_through, touching_first])
def test_the_base_init_checks_its_arguments_as_a_direct_call(cls, args, kwargs, error, subclass):
    with pytest.raises(error) as direct:
        cls(*args, **kwargs)
    with pytest.raises(error) as sub:
        subclass(cls)(*args, **kwargs)
    assert str(sub.value) == str(direct.value)


def element_classes():
    """Every element class of the package, its modules imported."""
    for info in pkgutil.walk_packages(tavrin.kivreport.__path__, "tavrin.kivreport."):
        if not info.name.rpartition(".")[2].startswith("lib"):  # the shared libraries beside the modules
            importlib.import_module(info.name)
    found, todo = [], [KivReportElement]
    while todo:
        cls = todo.pop()
        if cls.__module__.startswith("tavrin.kivreport."):
            found.append(cls)
        todo.extend(cls.__subclasses__())
    return sorted(set(found), key=lambda c: f"{c.__module__}.{c.__qualname__}")


def without_arguments():
    classes = []
    for cls in element_classes():
        try:
            cls()
        except TypeError:
            continue
        classes.append(cls)
    return classes


@pytest.mark.parametrize("cls", without_arguments(), ids=lambda c: c.__qualname__)
def test_every_class_built_without_arguments_is_built_alike_through_a_subclass(cls):
    assert xml_of(passing_through(cls)()) == xml_of(cls())
    assert xml_of(touching_first(cls)()) == xml_of(cls())


ZERO_ARGUMENT_OPERATIONS = [
    "get_tag", "get_attrs", "get_children", "get_unicode_attrs", "_get_type_as_str", "ctx_name", "__repr__",
    "isstarted", "isstopped", "get_logging_mode", "get_logfile", "get_logfilepath", "start", "stop",
    "stop_logfile", "set_args", "get_parent",
]


@pytest.mark.parametrize("cls", element_classes(), ids=lambda c: c.__qualname__)
def test_an_element_used_before_its_base_init_ran_is_sound(cls):
    class Early(cls):
        def __init__(self):
            for name in ZERO_ARGUMENT_OPERATIONS:
                if hasattr(self, name):
                    with contextlib.suppress(Exception):  # an error for a field not made yet is fine
                        getattr(self, name)()
            try:
                xml_of(self)
            except AttributeError:  # a field named in `children` is not made yet
                pass
            self.start_logfile("/nothere/x.log")
            self.mine = 1
            gc.collect()  # the collector walks the element as it is

    e = Early()  # its base __init__ never runs: it keeps what it set, and no field of the base
    assert e.mine == 1 and list(e.get_children())[-1:] in (["mine"], list(getattr(cls, "children", []))[-1:])


def test_a_replacement_is_called_while_the_base_builds_the_element():
    calls = []

    class Upper(Case):
        def set_args(self, **kwargs):
            calls.append(dict(kwargs))
            if "name" in kwargs:
                kwargs["name"] = kwargs["name"].upper()
            super().set_args(**kwargs)

    class UpperWithInit(Upper):
        def __init__(self, tcid, **kwargs):
            super().__init__(tcid, **kwargs)

    for cls in (Upper, UpperWithInit):
        calls.clear()
        t = cls("tc1", name="case")
        assert calls == [{"name": "case"}]
        assert t.initinfo.name == "CASE" and repr(t) == "Testcase(id=tc1)"
        t.set_args(name="again")
        assert calls[-1] == {"name": "again"} and t.initinfo.name == "AGAIN"


def test_a_replacement_that_raises_while_building_fails_the_construction():
    class Refusing(Case):
        def set_args(self, **kwargs):
            raise ValueError("no")

    with pytest.raises(ValueError, match="no"):
        Refusing("tc1", name="x")


def test_a_base_init_of_another_class_is_refused_and_the_root_init_builds_nothing():
    class S(Section):
        def __init__(self):
            KivReportElement.__init__(self)  # the root class has no constructor: nothing is built
            self.mine = 1

    s = S()
    assert s.mine == 1 and list(s.get_children()) == list(Section.children)
    with pytest.raises(AttributeError):
        s.starttime
    with pytest.raises(TypeError, match="cannot build"):
        LogFile.__init__(Section.__new__(Section))
    with pytest.raises(TypeError, match="cannot build"):
        CommonSubSegment.__init__(S())


def test_init_called_again_builds_again():
    s = Section("setup")
    s.set_args(description="d")
    s.__init__("cleanup")
    assert (s.tag, s.name, s.description) == ("cleanup", "cleanup", "")
