"""Leaf elements of the infrastructure module: log-file pointer, cross reference, checkpoint, image,
pause and error."""
import datetime

import pytest

from elementxml import assert_pretty_matches_dom, dom, leaf, shape, child_texts
from tavrin.kivreport import LoggingMode, _package
from tavrin.kivreport.exceptions.argument_errors import (MissingArgError, StrInvalidOptionError,
                                                         TypeMismatchError)
from tavrin.kivreport.infra import Checkpoint, ErrorType, Image, LogFile, Pause, XRef
from tavrin.kivreport.initinfo import InitInfo
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

T0 = datetime.datetime(2021, 6, 1, 12, 30, 45, 123456)
T0_TEXT = "2021-06-01T12:30:45"


@pytest.mark.parametrize("cls", [LogFile, XRef, Checkpoint, Image, Pause, ErrorType])
def test_classes_live_in_the_infra_module(cls):
    e = cls()
    assert isinstance(e, KivReportElement) and cls.__module__ == "tavrin.kivreport.infra"
    assert repr(e) == e.ctx_name() == cls.__name__


def test_the_containers_hold_the_full_classes():
    ii = InitInfo()
    assert type(ii.logfile) is LogFile and type(ii.xref) is XRef
    assert (ii.xref.file, ii.xref.line) == ("", "")


# --- log file ---------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, tag, attrs, filepath, text", [
    ((), {}, "logfile", {"begin": 0, "size": -1}, "", ""),
    (("info",), {}, "info", {"begin": 0, "size": -1}, "", ""),
    ((), {"tag": "info"}, "info", {"begin": 0, "size": -1}, "", ""),
    ((), {"begin": 2048, "size": 512, "filepath": "/var/log/run.log"}, "logfile",
     {"begin": 2048, "size": 512}, "/var/log/run.log", "run.log"),
    ((), {"begin": "100", "size": "-1"}, "logfile", {"begin": "100", "size": "-1"}, "", ""),  # text stays text
    ((), {"filepath": "run.log", "other": 1, "pid": "7"}, "logfile", {"begin": 0, "size": -1}, "run.log", "run.log"),
    ((), {"filepath": "/l/r\x01n.log"}, "logfile", {"begin": 0, "size": -1}, "/l/r\x01n.log", "r\ufffdn.log"),
])
def test_log_file_construction_and_xml(args, kwargs, tag, attrs, filepath, text):
    lf = LogFile(*args, **kwargs)
    assert (lf.tag, lf.attrs, lf.filepath) == (tag, attrs, filepath)
    assert list(lf.attrs) == ["begin", "size"] and list(lf.get_children()) == ["filepath"]
    assert not hasattr(lf, "other") and not hasattr(lf, "pid")
    assert shape(dom(lf)) == (tag, [("begin", str(attrs["begin"])), ("size", str(attrs["size"]))], text, [])


@pytest.mark.parametrize("kwargs, error", [
    ({"begin": 2.5}, TypeMismatchError),
    ({"size": [1]}, TypeMismatchError),
    ({"filepath": 5}, TypeMismatchError),
    ({"filepath": None}, TypeMismatchError),     # a log file's path is never nil
    ({"begin": None}, TypeMismatchError),        # nor its slice numbers: only integers or decimal text
    ({"size": None}, TypeMismatchError),
    ({"begin": "12abc"}, TypeMismatchError),
    ({"size": "1.5"}, TypeMismatchError),
    ({"begin": 1, "size": 2.5}, TypeMismatchError),
])
def test_log_file_refuses_bad_values_in_constructor_and_setter(kwargs, error):
    with pytest.raises(error):
        LogFile(**kwargs)
    lf = LogFile(begin=10, size=20, filepath="/x/a.log")
    with pytest.raises(error):
        lf.set_args(**kwargs)
    assert (lf.attrs, lf.filepath) == ({"begin": 10, "size": 20}, "/x/a.log")


@pytest.mark.parametrize("kwargs, attrs, filepath", [
    ({}, {"begin": 10, "size": 20}, "/x/a.log"),
    ({"other": 1, "tag": "info"}, {"begin": 10, "size": 20}, "/x/a.log"),   # the tag is no key of the setter
    ({"begin": 5}, {"begin": 5, "size": 20}, "/x/a.log"),
    ({"size": "7", "filepath": "/y/b.log"}, {"begin": 10, "size": "7"}, "/y/b.log"),
    ({"begin": " 3 ", "size": "-1"}, {"begin": " 3 ", "size": "-1"}, "/x/a.log"),
])
def test_log_file_set_args(kwargs, attrs, filepath):
    lf = LogFile(begin=10, size=20, filepath="/x/a.log")
    assert lf.set_args(**kwargs) is None
    assert (lf.tag, lf.attrs, lf.filepath) == ("logfile", attrs, filepath)


def test_log_file_positional_arguments():
    with pytest.raises(TypeError):
        LogFile("info", "extra")
    with pytest.raises(TypeError):
        LogFile().set_args("begin")


def test_a_text_begin_still_gives_a_slice(tmp_path):
    path = tmp_path / "run.log"
    path.write_bytes(b"x" * 100)
    holder = KivReportElement()
    holder.logfile = LogFile(begin="100", filepath=str(path))
    with open(path, "ab") as f:
        f.write(b"y" * 30)
    holder.stop_logfile()
    assert holder.logfile.attrs == {"begin": "100", "size": 30}
    assert shape(dom(holder.logfile))[1] == [("begin", "100"), ("size", "30")]


class Raising(KivReportElement):
    def get_logging_mode(self):
        raise RuntimeError("no mode here")


def chain(*links):
    """Links each element to the next one as its parent; gives the first."""
    for child, parent in zip(links, links[1:]):
        child.set_parent(parent)
    return links[0]


def with_logging(mode):
    e = KivReportElement()
    e._logging = mode
    return e


# The parents are made by each case: elements that the collected cases held would outlive the
# interpreter's exit past nanobind's leak check once a test of the run has used Hypothesis.
@pytest.mark.parametrize("parents, expected", [
    (lambda: [], LoggingMode.SingleFile),
    (lambda: [KivReportElement()], LoggingMode.SingleFile),
    (lambda: [with_logging(LoggingMode.FilePerTestcase)], LoggingMode.FilePerTestcase),
    (lambda: [KivReportElement(), with_logging(LoggingMode.FilePerTestcase)], LoggingMode.FilePerTestcase),
    (lambda: [Raising(), with_logging(LoggingMode.FilePerTestcase)], LoggingMode.FilePerTestcase),
    (lambda: [Raising(), Raising()], LoggingMode.SingleFile),
    (lambda: [Raising()], LoggingMode.SingleFile),
])
def test_log_file_logging_mode_asks_the_parents(parents, expected):
    parents = parents()  # held here: a parent link does not keep its parent alive
    lf = chain(LogFile(), *parents)
    assert lf.get_logging_mode() == expected


class RaisingLog(LogFile):
    def get_logging_mode(self):
        raise RuntimeError("no mode here")


def looped(*links):
    """Links each element to the next one as its parent, and the last to the first; gives them all,
    since a parent link does not keep its parent alive."""
    chain(*links, links[0])
    return links


@pytest.mark.parametrize("make, expected", [
    (lambda: looped(LogFile()), LoggingMode.SingleFile),
    (lambda: looped(LogFile(), LogFile()), LoggingMode.SingleFile),
    (lambda: looped(LogFile(), Raising(), LogFile()), LoggingMode.SingleFile),
    (lambda: looped(LogFile(), KivReportElement()), LoggingMode.SingleFile),
    (lambda: looped(LogFile(), with_logging(LoggingMode.FilePerTestcase)), LoggingMode.FilePerTestcase),
])
def test_log_file_logging_mode_ends_on_a_parent_loop(make, expected):
    links = make()
    assert links[0].get_logging_mode() == expected


def test_log_file_logging_mode_ends_on_a_loop_of_parents_that_raise():
    lf = RaisingLog()
    lf.set_parent(lf)
    assert LogFile.get_logging_mode(lf) == LoggingMode.SingleFile
    links = looped(LogFile(), RaisingLog())
    assert links[0].get_logging_mode() == LoggingMode.SingleFile


def test_log_file_pretty_writer_matches_the_dom_printer():
    assert_pretty_matches_dom(LogFile())
    assert_pretty_matches_dom(LogFile("info", begin="2048", size=512, filepath="/a/b & <c>.log"))


# --- cross reference --------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, tag, children", [
    ((), {}, "xref", [leaf("file"), leaf("line")]),
    (("ref",), {}, "ref", [leaf("file"), leaf("line")]),
    ((), {"tag": "ref"}, "ref", [leaf("file"), leaf("line")]),
    ((), {"file": "a.py", "line": "12"}, "xref", [leaf("file", "a.py"), leaf("line", "12")]),  # not checked
    ((), {"file": None, "line": 3}, "xref", [leaf("line", "3")]),
    ((), {"line": 4, "other": 1}, "xref", [leaf("file"), leaf("line", "4")]),
])
def test_xref_construction_and_xml(args, kwargs, tag, children):
    x = XRef(*args, **kwargs)
    assert x.tag == tag and list(x.get_children()) == ["file", "line"]
    assert shape(dom(x)) == (tag, [], "", children)


def test_xref_keeps_a_file_and_line_against_empty_ones():
    x = XRef()
    steps = [
        ({"file": "", "line": 0}, ("", "")),
        ({"file": "a.py", "line": 3}, ("a.py", 3)),
        ({"file": "", "line": 0}, ("a.py", 3)),
        ({"file": None, "line": None}, ("a.py", 3)),
        ({"line": 7}, ("a.py", 7)),
        ({"file": "b.py", "extra": "x"}, ("b.py", 7)),
        ({"line": -1}, ("b.py", -1)),
    ]
    for kwargs, expected in steps:
        x.set_args(**kwargs)
        assert (x.file, x.line) == expected, kwargs
    assert child_texts(dom(x)) == [("file", "b.py"), ("line", "-1")]


@pytest.mark.parametrize("kwargs", [{"line": "12"}, {"file": 5}, {"file": "b.py", "line": "1"}, {"line": 1.0}])
def test_xref_set_args_errors_change_nothing(kwargs):
    x = XRef(file="a.py", line=3)
    with pytest.raises(TypeMismatchError):
        x.set_args(**kwargs)
    assert (x.file, x.line) == ("a.py", 3)


# --- checkpoint and image ---------------------------------------------------------------------

@pytest.mark.parametrize("cls, kwargs, fields", [
    (Checkpoint, {}, [("name", ""), ("result", "")]),
    (Checkpoint, {"name": "cp1", "result": "passed", "other": 1}, [("name", "cp1"), ("result", "passed")]),
    (Checkpoint, {"result": 5}, [("name", ""), ("result", "5")]),   # constructors take values unchecked
    (Image, {}, [("name", ""), ("directory", "")]),
    (Image, {"name": "img", "directory": "/images"}, [("name", "img"), ("directory", "/images")]),
])
def test_checkpoint_and_image_construction(cls, kwargs, fields):
    e = cls(**kwargs)
    tag = "checkpoint" if cls is Checkpoint else "image"
    assert e.tag == tag and not hasattr(e, "other")
    assert child_texts(dom(e)) == fields and dom(e).tag == tag and not dom(e).attrib


@pytest.mark.parametrize("kwargs, expected", [
    ({}, ("cp", "passed")),
    ({"result": "failed"}, ("cp", "failed")),
    ({"name": "cp2", "pid": "1"}, ("cp2", "passed")),
    ({"name": None}, (None, "passed")),
])
def test_checkpoint_set_args(kwargs, expected):
    c = Checkpoint(name="cp", result="passed")
    c.set_args(**kwargs)
    assert (c.name, c.result) == expected
    assert list(c.get_children()) == ["name", "result"]
    assert [t for t, _ in child_texts(dom(c))] == [n for n, v in zip(["name", "result"], expected) if v is not None]


@pytest.mark.parametrize("cls, kwargs, error", [
    (Checkpoint, {"result": 1}, TypeMismatchError),
    (Checkpoint, {"name": "n", "result": []}, TypeMismatchError),
    (Image, {}, MissingArgError),
    (Image, {"directory": "/d"}, MissingArgError),
    (Image, {"name": 1}, TypeMismatchError),
    (Image, {"name": "n", "directory": 2}, TypeMismatchError),
])
def test_checkpoint_and_image_errors_change_nothing(cls, kwargs, error):
    e = cls(name="a", **({"result": "r"} if cls is Checkpoint else {"directory": "/keep"}))
    before = _package._pretty_xml(e)
    with pytest.raises(error):
        e.set_args(**kwargs)
    assert _package._pretty_xml(e) == before


def test_image_with_a_name_only_keeps_its_directory():
    i = Image()
    i.set_args(name="img")
    assert (i.name, i.directory) == ("img", "")
    i.set_args(name=None, directory="/d")   # a mandatory key given as nil passes the check
    assert (i.name, i.directory) == (None, "/d")
    assert child_texts(dom(i)) == [("directory", "/d")]


# --- pause ------------------------------------------------------------------------------------

def test_a_new_pause_holds_two_readings_of_the_clock():
    p = Pause()
    assert p.starttime <= p.stoptime and p.runtime == p.stoptime - p.starttime
    assert not p.isstarted() and not p.isstopped()
    assert list(p.get_children()) == ["starttime", "condition", "pausefile", "stoptime", "runtime"]


def test_pause_xml_before_and_after_its_start_and_stop(clock):
    clock(T0)
    p = Pause(condition="disk full", pausefile="/tmp/pause", other=1)
    assert (p.starttime, p.stoptime, p.runtime) == (T0, T0, datetime.timedelta(0))
    assert shape(dom(p)) == ("pause", [], "", [
        leaf("starttime", T0_TEXT), leaf("condition", "disk full"), leaf("pausefile", "/tmp/pause"),
        leaf("stoptime", T0_TEXT), leaf("runtime", "0:00:00")])
    later = T0 + datetime.timedelta(seconds=5)
    clock(later)
    p.set_args()   # starts it
    assert p.isstarted() and p.starttime == later.replace(microsecond=0) and p.stoptime == T0
    clock(later + datetime.timedelta(seconds=60))
    p.set_args(condition="again")   # already started: the start time stays
    assert p.starttime == later.replace(microsecond=0) and p.condition == "again"
    end = later + datetime.timedelta(seconds=90, microseconds=500000)
    clock(end)
    p.stop()
    assert p.isstopped() and p.stoptime == end and p.runtime == datetime.timedelta(seconds=90)
    assert child_texts(dom(p))[3:] == [("stoptime", "2021-06-01T12:32:20"), ("runtime", "0:01:30")]
    assert_pretty_matches_dom(p)


@pytest.mark.parametrize("kwargs", [{"condition": 5}, {"pausefile": ["f"]}, {"condition": "c", "pausefile": 1}])
def test_a_failed_pause_set_args_neither_changes_nor_starts_it(clock, kwargs):
    clock(T0)
    p = Pause(condition="c0", pausefile="f0")
    with pytest.raises(TypeMismatchError):
        p.set_args(**kwargs)
    assert not p.isstarted() and p.starttime == T0 and (p.condition, p.pausefile) == ("c0", "f0")


def test_pause_set_args_stores_nil_and_ignores_other_keys(clock):
    clock(T0)
    p = Pause()
    p.set_args(condition=None, pausefile="p", pid="1")
    assert (p.condition, p.pausefile) == (None, "p") and not hasattr(p, "pid")
    assert [t for t, _ in child_texts(dom(p))] == ["starttime", "pausefile", "stoptime", "runtime"]


# --- error ------------------------------------------------------------------------------------

def test_a_new_error_element():
    e = ErrorType()
    assert (e.tag, e.cause, e.children, e._cause_options) == ("error", "info", ["cause", "logfile"],
                                                              ["script", "device", "info"])
    assert list(e.get_children()) == ["cause", "logfile"]
    assert type(e.logfile) is LogFile and e.logfile.tag == "info"
    assert shape(dom(e)) == ("error", [], "", [leaf("info", "", [("begin", "0"), ("size", "-1")])])


@pytest.mark.parametrize("kwargs, cause", [
    ({"cause": "device"}, "device"),
    ({"cause": "script", "directory": "/d"}, "script"),   # validated, not stored
    ({"cause": "info", "pid": "1"}, "info"),
    ({"cause": None}, None),
])
def test_error_set_args(kwargs, cause):
    e = ErrorType()
    e.set_args(**kwargs)
    assert e.cause == cause and not hasattr(e, "directory") and not hasattr(e, "pid")
    assert shape(dom(e)) == ("error", [], "", [leaf("info", "", [("begin", "0"), ("size", "-1")])])


@pytest.mark.parametrize("kwargs, error", [
    ({}, MissingArgError),
    ({"directory": "/d"}, MissingArgError),
    ({"cause": "other"}, StrInvalidOptionError),
    ({"cause": "Device"}, StrInvalidOptionError),
    ({"cause": 1}, TypeMismatchError),
    ({"cause": "script", "directory": 5}, TypeMismatchError),
])
def test_error_set_args_failures_change_nothing(kwargs, error):
    e = ErrorType()
    e.set_args(cause="device")
    with pytest.raises(error):
        e.set_args(**kwargs)
    assert e.cause == "device"


def test_error_constructor_takes_the_cause_unchecked_and_writes_its_log_file():
    e = ErrorType(cause="bogus", other=1)
    assert e.cause == "bogus" and not hasattr(e, "other")
    e.logfile.set_args(filepath="/logs/device.log", begin=10, size=5)
    assert shape(dom(e)) == ("error", [], "", [leaf("info", "device.log", [("begin", "10"), ("size", "5")])])
    assert_pretty_matches_dom(e)


def test_leaf_elements_inside_a_holder_match_the_dom_printer(clock):
    clock(T0)
    holder = KivReportElement()
    holder.tag = "step"
    holder.xref = XRef(file="t.py", line=9)
    holder.checkpoints = [Checkpoint(name="c1", result="passed"), Checkpoint(name="c<2>", result="fail & x")]
    holder.image = Image(name="img", directory="/i")
    holder.pause = Pause(condition="c")
    holder.error = ErrorType(cause="script")
    assert [c.tag for c in dom(holder)] == ["xref", "checkpoint", "checkpoint", "image", "pause", "error"]
    assert_pretty_matches_dom(holder)


class Whole(int):
    pass


class Word(str):
    pass


class Ratio(float):
    pass


# (element, its definition list as the checker takes it, keyword values): the element's own check
# and ArgsChecker.validate must accept the same values and refuse the rest with the same error.
AGREEMENT = [
    (XRef, [("file", 0, str), ("line", 0, int)], {"line": 2 ** 64}),
    (XRef, [("file", 0, str), ("line", 0, int)], {"line": -2 ** 70, "file": Word("a.py")}),
    (XRef, [("file", 0, str), ("line", 0, int)], {"line": Whole(7)}),
    (XRef, [("file", 0, str), ("line", 0, int)], {"line": Ratio(1.5)}),
    (XRef, [("file", 0, str), ("line", 0, int)], {"line": 2.5}),
    (Checkpoint, [("name", 0, str), ("result", 0, str)], {"name": Word("n"), "result": b"passed"}),
    (ErrorType, [("cause", 1, str, ["script", "device", "info"]), ("directory", 0, str)], {"cause": Word("device")}),
    (ErrorType, [("cause", 1, str, ["script", "device", "info"]), ("directory", 0, str)], {"cause": Word("nope")}),
]


def _check(f):
    try:
        f()
        return None
    except Exception as e:
        return type(e), e.args


@pytest.mark.parametrize("cls, definition, kwargs", AGREEMENT)
def test_element_checks_agree_with_the_argument_checker(cls, definition, kwargs):
    from tavrin.kivreport.utils.argschecker import ArgsChecker
    e = cls()
    assert _check(lambda: e.set_args(**kwargs)) == _check(lambda: ArgsChecker.validate(definition, **kwargs))


def test_values_of_native_types_that_the_core_holds_as_foreign_are_stored_and_written():
    x = XRef()
    x.set_args(line=2 ** 64, file=Word("a.py"))
    assert x.line == 2 ** 64 and x.file == "a.py"
    assert child_texts(dom(x)) == [("file", "a.py"), ("line", "18446744073709551616")]


@pytest.mark.parametrize("kwargs, message", [
    ({"begin": "12abc"}, "Expecting an integer of at most 64 bits or the decimal text of one, Got '12abc', for begin"),
    ({"size": "0x10"}, "Expecting an integer of at most 64 bits or the decimal text of one, Got '0x10', for size"),
    ({"begin": "99999999999999999999"},
     "Expecting an integer of at most 64 bits or the decimal text of one, Got '99999999999999999999', for begin"),
    ({"begin": 2 ** 64},
     "Expecting an integer of at most 64 bits or the decimal text of one, Got 18446744073709551616, for begin"),
    ({"size": 2.5}, "Expecting [<class 'int'>, <class 'str'>], Got <class 'float'>, for size"),
    ({"size": Ratio(2.5)}, "Expecting [<class 'int'>, <class 'str'>], Got <class 'test_infra.Ratio'>, for size"),
])
def test_log_file_refusals_name_what_was_wrong(kwargs, message):
    lf = LogFile(begin=1)
    with pytest.raises(TypeMismatchError) as e:
        lf.set_args(**kwargs)
    assert e.value.message == message and lf.attrs == {"begin": 1, "size": -1}
