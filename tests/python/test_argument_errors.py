"""The six argument errors: args, messages, text forms and construction failures."""
import pytest

from tavrin.kivreport.exceptions import argument_errors as ae
from tavrin.kivreport.exceptions.argument_errors import (
    DictInvalidKeyError, DictMissingMandatoryKeyError, InvalidArgumentError, MissingArgError,
    StrInvalidOptionError, TypeMismatchError)


@pytest.mark.parametrize("err, args, message", [
    (MissingArgError("port"), ("port",), "Argument port not provided"),
    (MissingArgError(), (), "Argument  not provided"),
    (MissingArgError(arg="port"), (), "Argument port not provided"),
    (MissingArgError(("x",)), (("x",),), "Argument x not provided"),
    (TypeMismatchError(), (), "Expecting , Got , for "),
    (TypeMismatchError("a", "b", "c"), ("a", "b", "c"), "Expecting a, Got b, for c"),
    (TypeMismatchError([str, int], bool, "v"), ([str, int], bool, "v"),
     "Expecting [<class 'str'>, <class 'int'>], Got <class 'bool'>, for v"),
    (DictInvalidKeyError("q", "opts", ["a", "b"]), ("q", "opts", ["a", "b"]),
     "The provided key 'q' is not valid.\nDictionary 'opts' can only accept a, b"),
    (DictInvalidKeyError("q", "opts", []), ("q", "opts", []),
     "The provided key 'q' is not valid.\nDictionary 'opts' can only accept "),
    (StrInvalidOptionError("x", "mode", ["auto"]), ("x", "mode", ["auto"]),
     "The provided value 'x' is not valid.\nThe value of string 'mode' should be in {auto}"),
    (StrInvalidOptionError("x", "mode", []), ("x", "mode", []),
     "The provided value 'x' is not valid.\nThe value of string 'mode' should be in {}"),
    (DictMissingMandatoryKeyError("a", "d", []), ("a", "d", []),
     "Keys  are mandatory for dictionary d.\nKey a was not provided."),
    (DictMissingMandatoryKeyError("a", "d", "abc"), ("a", "d", "abc"),
     "Keys a, b, c are mandatory for dictionary d.\nKey a was not provided."),
    (InvalidArgumentError("zz", []), ("zz", []),
     "API accepts only the following arguments: [].\nArgument 'zz' is invalid."),
    (InvalidArgumentError(arg_name="zz", accepted_args=["a"]), (),
     "API accepts only the following arguments: [a].\nArgument 'zz' is invalid."),
    # Non-text members are written in their text form instead of failing the join.
    (StrInvalidOptionError("7", "level", [1, 2.5, None]), ("7", "level", [1, 2.5, None]),
     "The provided value '7' is not valid.\nThe value of string 'level' should be in {1, 2.5, None}"),
])
def test_args_and_message(err, args, message):
    assert err.args == args
    assert err.message == message
    assert str(err) == repr(err) + ": " + message


def test_text_form_and_repr():
    e = MissingArgError("port")
    assert str(e) == "MissingArgError('port'): Argument port not provided"
    assert repr(MissingArgError()) == "MissingArgError()"
    assert str(TypeMismatchError("a", "b", "c")).startswith("TypeMismatchError('a', 'b', 'c'): ")
    two_lines = {
        DictInvalidKeyError("k", "d", ["a"]): "Dictionary '",
        StrInvalidOptionError("k", "s", ["a"]): "The value of string '",
        DictMissingMandatoryKeyError("k", "d", ["a"]): "Key ",
        InvalidArgumentError("k", ["a"]): "Argument '",
    }
    for err, second in two_lines.items():
        lines = str(err).split("\n")
        assert len(lines) == 2 and lines[1].startswith(second)


@pytest.mark.parametrize("build", [
    lambda: DictInvalidKeyError(),
    lambda: DictInvalidKeyError("k", "d"),
    lambda: StrInvalidOptionError("k", "s"),
    lambda: DictMissingMandatoryKeyError("k", "d", None),
    lambda: InvalidArgumentError("only"),
    lambda: MissingArgError(()),
    lambda: MissingArgError((1, 2)),
    lambda: MissingArgError("a", "b"),
    lambda: TypeMismatchError(nope=1),
    lambda: MissingArgError("a", arg="b"),
])
def test_bad_construction_is_type_error(build):
    with pytest.raises(TypeError):
        build()


def test_classes_shape():
    names = ["MissingArgError", "TypeMismatchError", "DictInvalidKeyError", "StrInvalidOptionError",
             "DictMissingMandatoryKeyError", "InvalidArgumentError"]
    for name in names:
        cls = getattr(ae, name)
        assert cls.__bases__ == (Exception,)
        assert cls.__qualname__ == name
        assert cls.__module__ == "tavrin.kivreport.exceptions.argument_errors"
        assert "__repr__" not in vars(cls)


def test_conversion_error_passes_through():
    class Bad:
        def __str__(self):
            raise ValueError("no text")
    with pytest.raises(ValueError, match="no text"):
        TypeMismatchError(Bad(), "b", "c")
