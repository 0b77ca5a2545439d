"""The result element of a context: mode and value, its setter and its XML."""
import pytest

from elementxml import assert_pretty_matches_dom, dom, shape
from tavrin.kivreport import _package
from tavrin.kivreport.exceptions.argument_errors import MissingArgError, TypeMismatchError
from tavrin.kivreport.testscript.result import Result
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement


def test_a_new_result_is_auto_and_empty():
    r = Result()
    assert isinstance(r, KivReportElement) and type(r).__module__ == "tavrin.kivreport.testscript.result"
    assert (r.tag, r.attrs, r.value) == ("result", {"mode": "auto"}, "")
    assert r.get_tag() == "result" and r.get_attrs() == {"mode": "auto"} and list(r.get_children()) == ["value"]
    assert repr(r) == r.ctx_name() == "Result"
    assert shape(dom(r)) == ("result", [("mode", "auto")], "", [])
    with pytest.raises(TypeError):
        Result("passed")


@pytest.mark.parametrize("kwargs, mode, text", [
    ({"value": "passed"}, "auto", "passed"),
    ({"mode": "override", "value": "failed"}, "override", "failed"),
    ({"value": "PASSED"}, "auto", "PASSED"),             # no change of case
    ({"value": "pass", "mode": "whatever"}, "whatever", "pass"),  # neither is restricted to the known words
    ({"value": " passed "}, "auto", " passed "),         # no trimming
    ({"value": None}, "auto", ""),                       # a nil value is written as empty text
    ({"mode": None, "value": "x"}, "None", "x"),         # an attribute takes the text form
    ({"value": "x", "pid": "1", "clienthost": "h", "valeu": "y"}, "auto", "x"),  # other keys ignored
    ({"value": "bad\x00\x07char"}, "auto", "bad\ufffd\ufffdchar"),
])
def test_set_args_and_xml(kwargs, mode, text):
    r = Result()
    r.set_args(**kwargs)
    assert r.value == kwargs["value"]
    assert r.attrs["mode"] == kwargs.get("mode", "auto")
    assert shape(dom(r)) == ("result", [("mode", mode)], text, [])
    assert not hasattr(r, "pid") and not hasattr(r, "valeu")


@pytest.mark.parametrize("kwargs, error", [
    ({"mode": "override"}, MissingArgError),             # also when the mode is given
    ({}, MissingArgError),
    ({"valeu": "passed"}, MissingArgError),              # a misspelt key does not stand in for value
    ({"value": 1}, TypeMismatchError),
    ({"value": ["passed"]}, TypeMismatchError),
    ({"mode": 1}, TypeMismatchError),                    # the mode is checked before the missing value
    ({"mode": "auto", "value": 2.5}, TypeMismatchError),
    ({"mode": b"override", "value": "x"}, TypeMismatchError),
])
def test_a_failed_set_args_changes_nothing(kwargs, error):
    r = Result()
    r.set_args(mode="override", value="failed")
    before = _package._pretty_xml(r)
    with pytest.raises(error):
        r.set_args(**kwargs)
    assert (r.attrs, r.value) == ({"mode": "override"}, "failed")
    assert _package._pretty_xml(r) == before


def test_errors_name_the_key():
    r = Result()
    with pytest.raises(MissingArgError) as missing:
        r.set_args(mode="override")
    assert missing.value.message == "Argument value not provided"
    with pytest.raises(TypeMismatchError) as wrong:
        r.set_args(mode=1, value="x")
    assert wrong.value.message == "Expecting <class 'str'>, Got <class 'int'>, for mode"


def test_each_call_overwrites_only_its_keys_and_results_are_independent():
    a, b = Result(), Result()
    a.set_args(mode="override", value="failed")
    a.set_args(value="passed")
    assert (a.attrs["mode"], a.value) == ("override", "passed")
    a.set_args(mode="auto", value="errored")
    assert (a.attrs["mode"], a.value) == ("auto", "errored")
    assert (b.attrs, b.value) == ({"mode": "auto"}, "")
    a.attrs["mode"] = "changed"
    assert b.attrs["mode"] == "auto" and Result().attrs["mode"] == "auto"


def test_only_value_and_attributes_are_written():
    r = Result()
    r.set_args(value="passed")
    r.note = "not written"  # a field added later is not looked at by the result's own form
    r.attrs["extra"] = 5
    assert shape(dom(r)) == ("result", [("mode", "auto"), ("extra", "5")], "passed", [])


@pytest.mark.parametrize("kwargs", [{}, {"value": "passed"}, {"mode": "override", "value": "a < b & 'c'"}])
def test_pretty_writer_matches_the_dom_printer(kwargs):
    r = Result()
    if kwargs:
        r.set_args(**kwargs)
    assert_pretty_matches_dom(r)
    holder = KivReportElement()
    holder.tag = "testcase"
    holder.result = r
    assert_pretty_matches_dom(holder)
