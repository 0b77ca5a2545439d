"""The element base: fields, XML walk, lifecycle, parent link, logging mode and log slices."""
import collections
import datetime
import decimal
import enum
import fractions
import os
import xml.etree.ElementTree as ET

import pytest

from tavrin.kivreport import LoggingMode, _package
from tavrin.kivreport.template import SampleClass
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
from tavrin.kivreport.toplevel.plainlist import PlainList
from tavrin.kivreport.utils import format_timedelta


def xml_of(element):
    parent = ET.Element("p")
    element.generate_dom(parent)
    return ET.tostring(parent, encoding="unicode")


class LogFile(KivReportElement):
    def __init__(self):
        self.tag = "logfile"
        self.attrs = {"begin": 0, "size": -1}
        self.filepath = ""


class Section(KivReportElement):
    def __init__(self):
        self.tag = "section"
        self.starttime = datetime.datetime(2021, 1, 1, 9, 59, 59, 999000)
        self.stoptime = None
        self.runtime = None
        self.logfile = LogFile()


def test_class_defaults_and_own_fields():
    e = KivReportElement()
    assert (e.tag, e.attrs, e.date_format, e.NO_VALUE, e.NO_TAG) == ("notag", None, "%Y-%m-%dT%H:%M:%S", "NA", "notag")
    assert (e._isstarted, e._isstopped, e._parent) == (False, False, None)
    assert e.get_attrs() is None and e.get_unicode_attrs() == {}
    with pytest.raises(AttributeError):
        e.missing
    assert xml_of(e) == "<p><notag /></p>"


def test_own_fields_keep_their_first_place():
    e = KivReportElement()
    e.a, e.b, e.c = 1, 2, 3
    e.a = 10            # re-assignment keeps its place
    del e.b
    e.b = 20            # removed then assigned: goes to the end
    e._private = "x"    # underscore names are written too
    e.tag = "t"
    assert list(e.get_children()) == ["a", "c", "b", "_private"]
    assert xml_of(e) == "<p><t><a>10</a><c>3</c><b>20</b><_private>x</_private></t></p>"


@pytest.mark.parametrize("value, text", [
    (True, "1"), (False, "0"), (0, "0"), (-5, "-5"), (2.5, "2.5"), (1e16, "1e+16"), ("ü & <", "ü & <"),
    (datetime.datetime(2021, 3, 5, 14, 7, 9, 250000), "2021-03-05T14:07:09"),
    (datetime.timedelta(seconds=2), "0:00:02"), (datetime.timedelta(days=1, seconds=5), "1 day, 0:00:05"),
    (None, ""), ("", ""), ({"k": [1, "v"]}, "{'k': [1, 'v']}"), ((1, 2), "(1, 2)"), (10**30, str(10**30)),
])
def test_simple_element_text_by_kind(value, text):
    e = KivReportElement()
    e.f = value
    parent = ET.Element("p")
    child = e.generate_simple_elt_dom(parent, "f")
    assert child is parent[0] and child.tag == "f" and child.text == text


class NoText:
    def __str__(self):
        raise ValueError("no text form")

    def __repr__(self):
        return "<NoText>"


class Level(enum.IntEnum):
    HIGH = 3


def table_text(value, date_format):
    """The text of one field, by the first row of the text table that matches."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (int, float, str)):
        return str(value)
    if isinstance(value, datetime.datetime):
        return value.strftime(date_format)
    if isinstance(value, datetime.timedelta):
        return format_timedelta(value)
    if value is None:
        return ""
    try:
        return str(value)
    except Exception:
        return repr(value)


ZONE = datetime.timezone(datetime.timedelta(hours=-3, minutes=-30))
TABLE_VALUES = [
    True, False, 0, 1, -5, Level.HIGH, 2**63, -(2**70), 0.0, -0.0, 2.5, 1e16, 1e-05, 0.0001, 123456789.125,
    float("inf"), float("-inf"), float("nan"), "", "text", "ü & < \u2603", type("Text", (str,), {})("sub"),
    datetime.datetime(2021, 3, 5, 14, 7, 9, 250000), datetime.datetime(2021, 3, 5, 14, 7, 9, tzinfo=ZONE),
    datetime.datetime(1, 1, 1), datetime.timedelta(0), datetime.timedelta(seconds=2),
    datetime.timedelta(days=1, seconds=5), datetime.timedelta(days=-1, seconds=5), datetime.timedelta(microseconds=1),
    None, {"k": [1, "v"]}, {1: 2}, (1, 2), [1, 2], b"by\x00", datetime.date(2021, 3, 5), datetime.time(1, 2, 3),
    decimal.Decimal("1.10"), fractions.Fraction(1, 3), 1 + 2j, NoText(),
]


@pytest.mark.parametrize("date_format", [None, "%d/%m/%Y %H.%M%z"], ids=["class format", "own format"])
@pytest.mark.parametrize("value", TABLE_VALUES, ids=[f"{type(v).__name__}-{i}" for i, v in enumerate(TABLE_VALUES)])
def test_single_field_text_follows_the_text_table(value, date_format):
    e = KivReportElement()
    if date_format:
        e.date_format = date_format
    e.other = "before"
    e.f = value
    parent = ET.Element("p")
    ET.SubElement(parent, "first")
    child = e.generate_simple_elt_dom(parent, "f")
    assert child is parent[-1] and len(parent) == 2
    assert (child.tag, child.attrib, len(child)) == ("f", {}, 0)
    assert child.text == table_text(value, e.date_format)


def test_attributes_are_text_forms_and_a_new_mapping():
    e = KivReportElement()
    when = datetime.datetime(2021, 3, 5, 14, 7, 9, 250000)
    e.attrs = {"b": True, "n": None, "when": when, "i": 3}
    u = e.get_unicode_attrs()
    assert u == {"b": "True", "n": "None", "when": "2021-03-05 14:07:09.250000", "i": "3"}
    u["b"] = "changed"
    assert e.attrs["b"] is True
    assert e.get_attrs() is not None and e.get_attrs()["i"] == 3


@pytest.mark.parametrize("make", [dict, collections.OrderedDict])
def test_attribute_keys_that_are_not_texts_keep_their_place_and_are_written_as_text(make):
    attrs = make([("a", 1), (2, True), (None, "n"), ("b", None)])
    e = KivReportElement()
    e.tag = "t"
    e.attrs = attrs
    u = e.get_unicode_attrs()
    assert type(u) is make and list(u.items()) == [("a", "1"), (2, "True"), (None, "n"), ("b", "None")]
    assert e.get_attrs() is attrs and attrs[2] is True  # the element's own mapping is left as it was
    parent = ET.Element("p")
    e.generate_dom(parent)
    assert list(parent[0].attrib.items()) == [("a", "1"), ("2", "True"), ("None", "n"), ("b", "None")]
    # The writers write each key as they would write its text form given as the key.
    twin = KivReportElement()
    twin.tag = "t"
    twin.attrs = {str(k): v for k, v in attrs.items()}
    assert _package._pretty_xml(e) == _package._pretty_xml(twin) and 'None="n"' in _package._pretty_xml(e)
    assert _package._compact_xml(e) == _package._compact_xml(twin) and 'None="n"' in _package._compact_xml(e)


def test_none_fields_are_skipped_and_lists_write_their_elements_in_order():
    e = KivReportElement()
    e.tag = "t"
    e.skip = None
    e.empty = []
    e.kids = [SampleClass(), SampleClass()]
    e.names = ["h1", "h2"]  # texts in a list: one element per item, named after the field
    assert xml_of(e) == "<p><t><sometag /><sometag /><names>h1</names><names>h2</names></t></p>"


def test_children_list_decides_order_and_includes_class_defaults_and_excluded_names():
    class Ordered(KivReportElement):
        children = ["tag", "b", "date_format"]

        def __init__(self):
            self.tag = "o"
            self.a = 1
            self.b = 2

    o = Ordered()
    assert o.get_children() is Ordered.children
    assert xml_of(o) == "<p><o><tag>o</tag><b>2</b><date_format>%Y-%m-%dT%H:%M:%S</date_format></o></p>"


def test_parent_named_in_children_is_written_from_the_link():
    class Linked(KivReportElement):
        children = ["_parent", "x"]

    parent = SampleClass()
    parent.attrs = {"a": 1}
    linked = Linked()
    linked.x = 1
    assert xml_of(linked) == "<p><notag><x>1</x></notag></p>"  # not linked yet: the default none
    linked.set_parent(parent)
    assert xml_of(linked) == '<p><notag><sometag a="1" /><x>1</x></notag></p>'
    holder = ET.Element("p")
    assert linked.generate_simple_elt_dom(holder, "_parent").text == "SampleClass"


def test_a_name_in_children_that_the_element_lacks_fails_after_what_was_written():
    class Broken(KivReportElement):
        children = ["a", "nothere"]

        def __init__(self):
            self.a = 1

    parent = ET.Element("p")
    with pytest.raises(AttributeError):
        Broken().generate_dom(parent)
    assert ET.tostring(parent) == b"<p><notag><a>1</a></notag></p>"
    with pytest.raises(AttributeError):
        Broken().generate_simple_elt_dom(parent, "nothere")


def test_generating_twice_appends_two_equal_subtrees():
    e = SampleClass()
    e.x = 1
    parent = ET.Element("p")
    e.generate_dom(parent)
    e.generate_dom(parent)
    assert [ET.tostring(c) for c in parent] == [b"<sometag><x>1</x></sometag>"] * 2


def test_python_replacements_take_effect_inside_the_native_walk():
    class Custom(KivReportElement):
        def generate_dom(self, parent):
            ET.SubElement(parent, "custom").text = "made in Python"

    class Renamed(KivReportElement):
        def get_tag(self):
            return "renamed"

        def get_unicode_attrs(self):
            return {"k": "v"}

    outer = SampleClass()
    outer.a = Custom()
    outer.b = Renamed()
    assert xml_of(outer) == '<p><sometag><custom>made in Python</custom><renamed k="v" /></sometag></p>'
    from tavrin.kivreport import _package
    assert "<custom>made in Python</custom>" in _package._pretty_xml(outer)


def test_class_name_forms():
    assert SampleClass()._get_type_as_str() == "SampleClass"
    assert repr(SampleClass()) == SampleClass().ctx_name() == "SampleClass"
    Nameless = type("Nameless", (KivReportElement,), {"__module__": None})
    assert Nameless()._get_type_as_str() == "UnkownKivReportElement"


def test_list_and_dict_fields_are_live():
    pl = PlainList("host")
    pl.items.append("h1")
    pl.attrs = {}
    pl.attrs["k"] = "v"
    assert pl.items == ["h1"] and len(pl) == 1 and pl.attrs == {"k": "v"}


def _outcome(op, target):
    try:
        return ("returned", op(target))
    except Exception as e:  # the same kind of error as the interpreter's own container raises
        return ("raised", type(e))


LIST_OPS = [
    lambda l: l.append(None),
    lambda l: l.insert(0, None),
    lambda l: l.__setitem__(1, None),
    lambda l: l.remove(None),
    lambda l: l.count(None),
    lambda l: l.index(None),
    lambda l: None in l,
    lambda l: l == None,  # noqa: E711
    lambda l: l != None,  # noqa: E711
    lambda l: l.extend([None]),
]
DICT_OPS = [
    lambda d: d.__setitem__("k", None),
    lambda d: d.setdefault("n", None),
    lambda d: d.update({"u": None}),
    lambda d: None in d,
    lambda d: d.get(None),
    lambda d: d.pop(None, "absent"),
    lambda d: d == None,  # noqa: E711
    lambda d: d != None,  # noqa: E711
    lambda d: d[None],
    lambda d: d.__delitem__(None),
]


@pytest.mark.parametrize("op", LIST_OPS)
def test_list_field_views_take_none_like_a_list(op):
    e = KivReportElement()
    e.items = ["a", None, "b"]
    plain = ["a", None, "b"]
    assert _outcome(op, e.items) == _outcome(op, plain)
    assert e.items == plain


@pytest.mark.parametrize("op", DICT_OPS)
def test_dict_field_views_take_none_like_a_dict(op):
    e = KivReportElement()
    e.extra = {"a": 1, "z": None}
    plain = {"a": 1, "z": None}
    assert _outcome(op, e.extra) == _outcome(op, plain)
    assert e.extra == plain


def test_dict_field_views_refuse_keys_that_are_not_texts():
    e = KivReportElement()
    e.extra = {}
    for op in (lambda d: d.__setitem__(None, 1), lambda d: d.setdefault(None, 1), lambda d: d.setdefault(3, 1)):
        with pytest.raises(TypeError):
            op(e.extra)
    assert e.extra == {}


def test_start_and_stop_stamp_times(clock):
    s = Section()
    clock(datetime.datetime(2021, 1, 1, 10, 0, 0, 1000))
    s.stop()  # never started: run time from the constructor's stamp, both cut to whole seconds
    assert s.runtime == datetime.timedelta(seconds=1) and s.isstopped() and not s.isstarted()
    clock(datetime.datetime(2021, 1, 1, 10, 0, 0, 900000))
    s.start()
    assert s.starttime == datetime.datetime(2021, 1, 1, 10, 0, 0) and s.isstarted()
    clock(datetime.datetime(2021, 1, 1, 10, 0, 2, 50000))
    s.stop()
    assert s.stoptime == datetime.datetime(2021, 1, 1, 10, 0, 2, 50000)
    assert s.runtime == datetime.timedelta(seconds=2)


def test_stop_edge_cases(clock):
    clock(datetime.datetime(2021, 1, 1, 10, 0, 0))
    bare = KivReportElement()
    bare.runtime = None  # run time but no stop time: only the flag
    bare.stop()
    assert bare.runtime is None and bare.isstopped()
    broken = KivReportElement()
    broken.starttime = None
    broken.stoptime = None
    broken.runtime = None
    with pytest.raises(TypeError):
        broken.stop()
    assert broken.stoptime == datetime.datetime(2021, 1, 1, 10, 0, 0) and not broken.isstopped()


def test_ordering_by_start_time():
    a, b = Section(), Section()
    b.starttime = a.starttime + datetime.timedelta(seconds=1)
    assert a < b and not b < a and not a < a
    assert sorted([b, a]) == [a, b]
    with pytest.raises(TypeError):
        a < KivReportElement()


def test_parent_link_is_set_read_and_weak():
    child, parent = KivReportElement(), KivReportElement()
    child.set_parent(parent)
    assert child.get_parent() is parent and child._parent is parent
    assert list(parent.get_children()) == []
    del parent
    assert child.get_parent() is None  # a freed parent reads as none, never as a dangling link


def test_logging_mode_walks_up_the_parents():
    grand, parent, e = KivReportElement(), KivReportElement(), KivReportElement()
    parent.set_parent(grand)
    e.set_parent(parent)
    assert e.get_logging_mode() == LoggingMode.SingleFile
    grand._logging = LoggingMode.FilePerTestcase
    assert e.get_logging_mode() is LoggingMode.FilePerTestcase
    e._logging = LoggingMode.SingleFile
    assert e.get_logging_mode() is LoggingMode.SingleFile
    grand.set_parent(e)  # a loop in the parents must not hang
    del e._logging
    assert e.get_logging_mode() in (LoggingMode.SingleFile, LoggingMode.FilePerTestcase)
    grand.set_parent(None)


def test_log_file_lookup():
    own_none = KivReportElement()
    own_none.logfile = None
    own_none.initinfo = KivReportElement()
    own_none.initinfo.logfile = LogFile()
    assert own_none.get_logfile() is None
    via_initinfo = KivReportElement()
    via_initinfo.initinfo = KivReportElement()
    via_initinfo.initinfo.logfile = lf = LogFile()
    lf.filepath = "/x/y.log"
    assert via_initinfo.get_logfile() is lf and via_initinfo.get_logfilepath() == "/x/y.log"
    without = KivReportElement()
    without.initinfo = KivReportElement()
    assert without.get_logfile() is None and without.get_logfilepath() == ""


def grow(path, n):
    with open(path, "ab") as f:
        f.write(b"x" * n)


@pytest.mark.parametrize("before, after, begin_text, size", [
    (1000, 1500, False, 500),
    (1000, 1500, True, 500),   # begin given as decimal text
    (1000, None, False, -1),   # file removed before the stop: the size cannot be read
    (0, 10, False, 10),
])
def test_log_slice(tmp_path, before, after, begin_text, size):
    path = str(tmp_path / "run.log")
    grow(path, before)
    s = Section()
    s.start_logfile(path)
    assert s.logfile.filepath == path and s.logfile.attrs["begin"] == before
    if begin_text:
        s.logfile.attrs["begin"] = str(before)
    if after is None:
        os.remove(path)
    else:
        grow(path, after - before)
    s.stop_logfile()
    assert s.logfile.attrs["size"] == size


def test_log_slice_failures(tmp_path):
    s = Section()
    s.start_logfile(str(tmp_path / "missing.log"))
    assert s.logfile.attrs["begin"] == 0 and s.logfile.filepath.endswith("missing.log")
    s.logfile.attrs["begin"] = "12abc"
    with pytest.raises(ValueError):
        s.stop_logfile()
    assert s.logfile.attrs["size"] == -1  # unchanged
    shrunk = Section()
    path = str(tmp_path / "rotated.log")
    grow(path, 100)
    shrunk.start_logfile(path)
    open(path, "wb").close()
    shrunk.stop_logfile()
    assert shrunk.logfile.attrs["size"] == -1  # a negative size is stored as -1
    nothing = KivReportElement()
    nothing.start_logfile(path)
    nothing.stop_logfile()  # no log-file element: nothing happens


def test_subclass_init_without_base_call_and_with_it():
    class Late(KivReportElement):
        def __init__(self, x):
            self.x = x
            super().__init__()
            self.y = 2

    late = Late(1)
    assert (late.x, late.y) == (1, 2)


def test_fields_set_before_the_base_init_of_a_base_that_needs_arguments_come_first():
    class Early(PlainList):
        def __init__(self):
            self.x = 1
            assert self.get_tag() == "notag"  # no fields of the base yet, as before its __init__
            super().__init__("h")

    class Late(PlainList):
        def __init__(self):
            super().__init__("h")
            self.x = 1

    early, late = Early(), Late()
    assert (early.tag, early.x, len(early)) == (late.tag, late.x, len(late)) == ("h", 1, 0)
    assert list(early.get_children())[0] == "x" and list(late.get_children())[-1] == "x"
    bare = KivReportElement.__new__(KivReportElement)
    bare.a = 1  # the base needs no arguments: built on first use
    assert list(bare.get_children()) == ["a"]
    with pytest.raises(TypeError, match="not built yet"):
        PlainList.__new__(PlainList).x = 1  # no __init__ ran, and none can run without arguments

def test_subclasses_with_their_own_init_can_be_collected():
    import gc
    import weakref

    def make_class():
        class Made(KivReportElement):
            def __init__(self):
                super().__init__()
                self.tag = "made"
        return Made

    refs = []
    for _ in range(3):
        cls = make_class()
        refs.append(weakref.ref(cls))
        assert cls().tag == "made"
    del cls
    gc.collect()
    assert [r() for r in refs] == [None, None, None]
    assert make_class().__init__.__name__ == "__init__"
