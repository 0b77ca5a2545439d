"""Element classes bound from their specs: constructors, set_args, operations and Python replacements."""
import inspect

import pytest

import element_walk

from tavrin.kivreport import LoggingMode, testscript, testsuite
from tavrin.kivreport.exceptions.argument_errors import TypeMismatchError
from tavrin.kivreport.initinfo import InitInfo
from tavrin.kivreport.initinfo.id import Id
from tavrin.kivreport.runinfo import RunInfo
from tavrin.kivreport.template import SampleClass
from tavrin.kivreport.toplevel.kivreport_top import KivReport
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
from tavrin.kivreport.toplevel.plainlist import PlainList


@pytest.mark.parametrize("make, message", [
    (lambda: PlainList(), "PlainList.__init__() missing 1 required positional argument: 'tag'"),
    (lambda: PlainList("a", "b"), "PlainList.__init__() takes 2 positional arguments but 3 were given"),
    (lambda: PlainList("a", tag="b"), "PlainList.__init__() got multiple values for argument 'tag'"),
    (lambda: testscript.TestScript(None, LoggingMode.SingleFile),
     "TestScript.__init__() argument 'logfilepath' must be str, not NoneType"),
    (lambda: testscript.TestScript("/l.log"), "TestScript.__init__() missing 1 required positional argument: 'logging_mode'"),
    (lambda: SampleClass().some_method(1), "SampleClass.some_method() takes 1 positional argument but 2 were given"),
    (lambda: testsuite.TestSuite().get_infrahandler("setupHandler"),
     "TestSuite.get_infrahandler() missing 1 required positional argument: 'name'"),
])
def test_bad_calls_raise_the_interpreters_type_error(make, message):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == message


@pytest.mark.parametrize("make", [lambda: SampleClass(1), lambda: KivReport(x=1), lambda: Id("x")])
def test_constructors_without_parameters_refuse_arguments(make):
    with pytest.raises(TypeError):
        make()


def every_element_class():
    element_walk.import_everything()
    return [pytest.param(cls, id=name) for name, cls in element_walk.element_classes_by_name().items()]


def interpreters_error(cls, args, kwargs):
    """What the interpreter says when this call goes to a Python function of the constructor's
    signature (None when it takes the call)."""
    scope = {}
    exec(cls.__init__.__nb_signature__[0][0].replace(" -> None", ": pass"), scope)
    init = scope["__init__"]
    init.__qualname__ = f"{cls.__name__}.__init__"
    try:
        init(None, *args, **kwargs)
    except TypeError as err:
        return str(err)
    return None


@pytest.mark.parametrize("cls", every_element_class())
@pytest.mark.parametrize("args, kwargs", [
    ((1, 2, 3, 4), {}),
    ((), {"unknown_": 1}),
    ((1, 2, 3, 4), {"unknown_": 1}),
], ids=["too many positional", "unknown keyword", "both"])
def test_a_wrong_constructor_call_fails_in_the_interpreters_words(cls, args, kwargs):
    expected = interpreters_error(cls, args, kwargs)
    if expected is None:  # a class that takes any keyword: what it does with one is its own
        assert "**kwargs" in cls.__init__.__nb_signature__[0][0]
        return
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == expected


def test_names_signatures_and_constructor_arguments():
    assert (SampleClass.__module__, SampleClass.__name__) == ("tavrin.kivreport.template", "SampleClass")
    assert SampleClass.some_method.__doc__.splitlines()[0] == "some_method(self) -> None"
    assert testscript.TestScript.__init__.__doc__.splitlines()[0] == \
        "__init__(self, logfilepath: str, logging_mode: object) -> None"
    assert testsuite.TestSuite.set_args.__doc__.splitlines()[0] == "set_args(self, **kwargs) -> None"
    script = testscript.TestScript(logging_mode=LoggingMode.FilePerTestcase, logfilepath="/l.log")
    assert script._logging is LoggingMode.FilePerTestcase and script.initinfo.logfile.filepath == "/l.log"
    assert not hasattr(SampleClass(), "set_args")  # a class without keys has no set_args of its own
    assert inspect.isclass(PlainList) and PlainList("h", ignored=1).tag == "h"


def test_a_python_replacement_that_calls_the_base_runs_once():
    calls = []

    class Counted(Id):
        def set_args(self, **kw):
            calls.append(("set_args", kw))
            super().set_args(**kw)

        def start(self):
            calls.append(("start",))
            super().start()

    c = Counted()
    c.set_args(variance="v1")
    c.start()
    assert calls == [("set_args", {"variance": "v1"}), ("start",)]
    assert c.variance == "v1" and c.isstarted()


def test_nested_set_args_reaches_a_python_replacement_after_every_check():
    seen = []

    class Watched(Id):
        def set_args(self, **kw):
            seen.append(kw)
            super().set_args(**kw)

    info = InitInfo()
    info.id = Watched()
    info.set_args(name="tc", id={"variance": "v", "name": "tc1"}, pid="1")
    assert seen == [{"variance": "v", "name": "tc1"}]
    assert (info.name, info.id.variance, info.id.attrs["name"]) == ("tc", "v", "tc1")
    info.set_args(id=None)  # none where a dictionary is expected: an empty one, nothing changes
    assert seen[-1] == {} and info.id.variance == "v"


def test_landed_containers_keep_list_fields_lists():
    suite = testsuite.TestSuite()
    suite.vanta.set_args(attributes=[{"name": "a", "value": "1"}])
    with pytest.raises(TypeMismatchError):
        suite.vanta.set_args(dnsname="changed", attributes="not a list")
    assert suite.vanta.dnsname == "" and [(a.attrs["name"], a.value) for a in suite.vanta.attributes] == [("a", "1")]

    run = RunInfo()
    run.diags = KivReportElement()  # a holder that is not a plain list is made again
    run.set_args(diag="d1", comment=2)
    run.set_args(diag="d2")
    assert isinstance(run.diags, PlainList) and run.diags.items == ["d1", "d2"] and run.comments.items == [2]
