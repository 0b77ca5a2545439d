"""ArgsChecker.validate: precedence, wildcard and flag rules, dictionaries, malformed definitions."""
import pytest

from tavrin.kivreport.exceptions.argument_errors import (
    DictInvalidKeyError, DictMissingMandatoryKeyError, InvalidArgumentError, MissingArgError,
    StrInvalidOptionError, TypeMismatchError)
from tavrin.kivreport.utils.argschecker import ArgsChecker


class MyDict(dict):
    pass


class MyStr(str):
    pass


OK = None

CASES = [
    # (id, definition, restrict, kwargs, expected error class or None, expected args or None)
    ("empty def accepts all", [], False, {"a": 1}, OK, None),
    ("empty def restrict", [], True, {"a": 1}, InvalidArgumentError, ("a", [])),
    ("restrict without kwargs", [], True, {}, OK, None),
    ("missing", [("a", 1, str)], False, {}, MissingArgError, ("a",)),
    ("missing before unknown", [("a", 1, str)], True, {"zz": 1}, MissingArgError, ("a",)),
    ("mandatory None passes", [("a", 1, str)], False, {"a": None}, OK, None),
    ("optional None passes", [("a", 0, int)], False, {"a": None}, OK, None),
    ("flag m", [("a", "m", str)], False, {}, MissingArgError, ("a",)),
    ("flag '1'", [("a", "1", str)], False, {}, MissingArgError, ("a",)),
    ("flag True", [("a", True, str)], False, {}, MissingArgError, ("a",)),
    ("flag 1.0", [("a", 1.0, str)], False, {}, MissingArgError, ("a",)),
    ("flag M optional", [("a", "M", str)], False, {}, OK, None),
    ("flag 2 optional", [("a", 2, str)], False, {}, OK, None),
    ("flag None optional", [("a", None, str)], False, {}, OK, None),
    ("flag o optional", [("a", "o", str)], False, {}, OK, None),
    ("wildcard *", [("a", 1, "*", ["x"], ["y"])], False, {"a": {"z": 1}}, OK, None),
    ("wildcard AnY", [("a", 1, "AnY", [])], False, {"a": "q"}, OK, None),
    ("wildcard mandatory", [("a", 1, "any")], False, {}, MissingArgError, ("a",)),
    ("type mismatch", [("a", 1, str)], False, {"a": 1}, TypeMismatchError, (str, int, "a")),
    ("empty list rejects", [("a", 1, [])], False, {"a": 1}, TypeMismatchError, ([], int, "a")),
    ("bool is int", [("a", 1, int)], False, {"a": True}, OK, None),
    ("tuple of types", [("a", 1, (int, str))], False, {"a": "x"}, OK, None),
    ("dict subclass", [("a", 1, dict, ["k"])], False, {"a": MyDict(q=1)}, DictInvalidKeyError, None),
    ("str subclass", [("a", 1, str, ["x"])], False, {"a": MyStr("y")}, StrInvalidOptionError, None),
    ("first match wins", [("a", 1, [int, "not a type"])], False, {"a": 1}, OK, None),
    ("first bad key", [("d", 1, dict, ["a"])], False, {"d": {"a": 1, "x": 2, "y": 3}}, DictInvalidKeyError,
     ("x", "d", ["a"])),
    ("keys before mandatory keys", [("d", 1, dict, ["a"], ["a"])], False, {"d": {"x": 1}}, DictInvalidKeyError,
     ("x", "d", ["a"])),
    ("mandatory key", [("d", 1, dict, None, ["a", "b"])], False, {"d": {"b": 1}},
     DictMissingMandatoryKeyError, ("a", "d", ["a", "b"])),
    ("empty valid keys, empty dict", [("d", 1, dict, [])], False, {"d": {}}, OK, None),
    ("empty valid keys, text", [("s", 1, str, [])], False, {"s": ""}, StrInvalidOptionError, ("", "s", [])),
    ("valid keys on int not applied", [("i", 1, int, [])], False, {"i": 3}, OK, None),
    ("mand keys on text not applied", [("s", 1, str, None, ["a"])], False, {"s": "z"}, OK, None),
    ("valid keys serve both kinds", [("v", 1, [dict, str], ["a"])], False, {"v": "b"}, StrInvalidOptionError,
     ("b", "v", ["a"])),
    ("allowed values as a set", [("s", 1, str, {"x", "y"})], False, {"s": "y"}, OK, None),
    ("unknown ignored", [("a", 0, str)], False, {"b": 1}, OK, None),
    ("unknown in caller order", [("a", 0, str)], True, {"c": 1, "b": 1}, InvalidArgumentError, ("c", ["a"])),
    ("extra positions ignored", [("a", 1, str, None, None, "extra")], False, {"a": "x"}, OK, None),
    ("non-text allowed values", [("s", 1, str, [1, 2])], False, {"s": "3"}, StrInvalidOptionError,
     ("3", "s", [1, 2])),
]


@pytest.mark.parametrize("defs, restrict, kwargs, err, args", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_validate(defs, restrict, kwargs, err, args):
    before = dict(kwargs)
    if err is None:
        assert ArgsChecker.validate(defs, restrict, **kwargs) is None
    else:
        with pytest.raises(err) as got:
            ArgsChecker.validate(defs, restrict, **kwargs)
        if args is not None:
            assert got.value.args == args
    assert kwargs == before


@pytest.mark.parametrize("defs, kwargs, err", [
    ([("a", 1)], {}, IndexError),
    ([("a",)], {"a": 1}, IndexError),
    ([("a", 1, "junk")], {"a": 1}, TypeError),
    ([("a", 1, ["junk", int])], {"a": 1}, TypeError),
])
def test_malformed_definition_raises_interpreter_error(defs, kwargs, err):
    with pytest.raises(err):
        ArgsChecker.validate(defs, **kwargs)


def test_malformed_type_not_reached_is_harmless():
    ArgsChecker.validate([("a", 1, "junk")], a=None)
    ArgsChecker.validate([("a", 0, "junk")])


def test_instance_and_restrict_truthiness():
    assert ArgsChecker().validate([("a", 0, int)], a=1) is None
    with pytest.raises(InvalidArgumentError):
        ArgsChecker.validate([], restrict="yes", b=1)
    ArgsChecker.validate([], restrict=0, b=1)


def test_error_texts_from_checker():
    with pytest.raises(TypeMismatchError) as got:
        ArgsChecker.validate([("port", 1, [int])], port="x")
    assert str(got.value) == ("TypeMismatchError([<class 'int'>], <class 'str'>, 'port'): "
                              "Expecting [<class 'int'>], Got <class 'str'>, for port")


def test_an_instance_test_that_empties_the_mapping_being_checked():
    """The native checker of `set_args`: a value's instance test runs its `__class__`, which here
    empties the element's mapping that the request hands on; the error still names the value given."""
    from tavrin.kivreport.testscript.teststage import TestStage
    from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

    holder = KivReportElement()

    class Sly:
        @property
        def __class__(self):
            holder.d.clear()
            return int

    holder.d = {"file": Sly(), "line": 1}
    step = TestStage()
    with pytest.raises(TypeMismatchError, match="Got <class '.*Sly'>, for file"):
        step.set_args(xref=holder.d)
    assert dict(holder.d) == {} and step.xref.file == ""
