"""Core errors as Python errors: every kind of native error reaches a Python caller as its class, with
the arguments and text that the same error raised in Python would have."""
import pytest

from tavrin.kivreport.exceptions import argument_errors as ae
from tavrin.kivreport.exceptions import kivreport_errors as ke
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
from tavrin.kivreport.utils import get_file_size

ELEMENT = "tavrin.kivreport.toplevel.kivreportelement.KivReportElement"


def unknown_parent(r):
    r.register_client("h1", "10", "none", "0")
    r.register_client("h2", "11", "ghost", "99")


@pytest.mark.parametrize("call, cls, args, text", [
    pytest.param(lambda r: r.set_mode({}), ae.MissingArgError, ("mode",),
                 "MissingArgError('mode'): Argument mode not provided", id="argument error"),
    pytest.param(lambda r: r.set_mode({"mode": 3}), ae.TypeMismatchError, (str, int, "mode"),
                 "TypeMismatchError(<class 'str'>, <class 'int'>, 'mode'): "
                 "Expecting <class 'str'>, Got <class 'int'>, for mode", id="argument error with types"),
    pytest.param(unknown_parent, ke.UnknownParentClientError, (),
                 repr("Client (host: ghost, pid: 99) parent of Client (host: h2, pid: 11) not registered with the "
                      "server (or has been terminated)."), id="server error"),
    pytest.param(lambda r: r.get_stack_size(), TypeError,
                 ("KivRunner.get_stack_size() missing 1 required positional argument: 'kwargs'",),
                 "KivRunner.get_stack_size() missing 1 required positional argument: 'kwargs'",
                 id="a class of the interpreter, named by the core"),
    pytest.param(lambda r: KivReportElement().nope, AttributeError,
                 (f"'{ELEMENT}' object has no attribute 'nope'",),
                 f"'{ELEMENT}' object has no attribute 'nope'", id="element error"),
    pytest.param(lambda r: get_file_size("/nonexistent/x"), FileNotFoundError,
                 (2, "/nonexistent/x: No such file or directory"),
                 "[Errno 2] /nonexistent/x: No such file or directory", id="system error keeps its errno"),
])
def test_native_errors_reach_python_as_their_class(runner, call, cls, args, text):
    with pytest.raises(BaseException) as info:
        call(runner)
    err = info.value
    assert type(err) is cls
    assert err.args == args
    assert str(err) == text


def test_server_error_from_the_core_equals_the_python_built_one(runner):
    with pytest.raises(ke.UnknownParentClientError) as info:
        unknown_parent(runner)
    built = ke.UnknownParentClientError("h2", "11", "ghost", "99")
    assert (info.value.faultCode, info.value.faultString) == (built.faultCode, built.faultString) == (106, built.message)
