"""Values at the edges of their compact native forms, seen from Python: texts around the inline
limit, date-times with and without zones and microseconds, integers at the 64-bit limits, and
attribute tables that change. Each must read back as it was assigned and be written as the
interpreter's element tree and DOM printer write it."""
import datetime
import xml.dom.minidom
import xml.etree.ElementTree as ET

import pytest

from tavrin.kivreport import _package
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

INLINE = 14  # longest text a value holds without a heap block
TZ = datetime.timezone
TD = datetime.timedelta
AT = datetime.datetime(2024, 5, 1, 8, 0, 0)

VALUES = [
    "", "12345678", "123456789", "x" * (INLINE - 1), "x" * INLINE, "x" * (INLINE + 1), "y" * 5000,
    "a" * (INLINE - 2) + "é", "a" * (INLINE - 1) + "é", "a" * (INLINE - 4) + "😀", "a" * (INLINE - 3) + "😀",
    "漢字" * 2 + "ab", "<&>" * 5,
    AT, AT.replace(microsecond=1), AT.replace(microsecond=999999),
    datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
    AT.replace(tzinfo=TZ.utc), AT.replace(microsecond=123456, tzinfo=TZ(TD(hours=5, minutes=30))),
    AT.replace(microsecond=7, tzinfo=TZ(-TD(hours=23, minutes=59, seconds=59, microseconds=999999))),
    AT.replace(tzinfo=TZ(TD(microseconds=1))),
    0, -1, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**53, True, False,
]


def reference(element):
    holder = ET.Element("holder")
    element.generate_dom(holder)
    # As text: the default ASCII form writes a non-ASCII attribute name as a reference expat refuses.
    return xml.dom.minidom.parseString(ET.tostring(holder[0], encoding="unicode")).toprettyxml(indent="  ")


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_value_reads_back_and_writes_as_the_interpreter(value):
    e = KivReportElement()
    e.tag = "t"
    e.filler = "f" * 40  # a heap text before, so that the table grows around the value
    e.v = value
    e.in_list = [value, value]
    e.in_dict = {"k": value}
    e.attrs = {"v": value, "long-key-beyond-the-inline-limit": value}
    for got in (e.v, e.in_list[1], e.in_dict["k"], e.attrs["v"], e.attrs["long-key-beyond-the-inline-limit"]):
        assert type(got) is type(value) and got == value and repr(got) == repr(value)
    if isinstance(value, datetime.datetime):
        assert e.v.tzinfo == value.tzinfo and e.v.utcoffset() == value.utcoffset()
    assert _package._pretty_xml(e) == reference(e)


@pytest.mark.parametrize("old, new", [
    ("", "x" * 50), ("x" * 50, ""), ("12345678", "123456789"), ("x" * INLINE, "x" * (INLINE + 1)),
    (AT, AT.replace(tzinfo=TZ.utc)), (2**63 - 1, "text"), ("text", -2**63),
])
def test_field_replaced_by_a_value_of_another_form_keeps_its_place(old, new):
    e = KivReportElement()
    e.a, e.b, e.c = 1, old, 3
    e.b = new
    assert e.b == new and type(e.b) is type(new)
    assert list(e.get_children()) == ["a", "b", "c"]


# Each row: a sequence of changes to the attribute table; after each one the Python view equals a
# plain dictionary changed the same way, and the written XML equals the interpreter's.
ATTR_EDITS = {
    "add": [("set", "id", "1.2"), ("set", "begin", 4096), ("set", "é" * 8, "😀")],
    "replace": [("set", "id", "short"), ("set", "id", "r" * 40), ("set", "id", ""), ("set", "id", 2**63 - 1)],
    "remove": [("set", "a", "1"), ("set", "b", "2"), ("set", "c", "3"), ("del", "b"), ("del", "a"), ("del", "c")],
    "remove then add again goes last": [("set", "a", "1"), ("set", "b", "2"), ("del", "a"), ("set", "a", "back")],
    "whole table replaced": [("set", "a", "1"), ("all", {"z": "26", "y": AT}), ("set", "a", "x")],
    "many": [("set", f"k{i}", "v" * i) for i in range(20)] + [("del", f"k{i}") for i in range(0, 20, 3)],
}


@pytest.mark.parametrize("edits", ATTR_EDITS.values(), ids=ATTR_EDITS.keys())
def test_attributes_added_replaced_removed(edits):
    e = KivReportElement()
    e.tag = "step"
    e.attrs = {}
    model = {}
    for op, *args in edits:
        if op == "set":
            e.attrs[args[0]] = args[1]
            model[args[0]] = args[1]
        elif op == "del":
            del e.attrs[args[0]]
            del model[args[0]]
        else:
            e.attrs = dict(args[0])
            model = dict(args[0])
        assert list(e.attrs.items()) == list(model.items())
        assert _package._pretty_xml(e) == reference(e)


# Each row: changes to the fields of an element whose class lays its fields out (a cross reference
# builds tag "xref", file "" and line "" and stores none of them). After each change the fields read
# as a plain dictionary changed the same way reads: values of their own type, in the same order
# (a field removed and assigned again goes last, its class's value or not).
FIELD_EDITS = {
    "class value and back": [("set", "file", "a.py"), ("set", "file", ""), ("set", "file", "b" * 40)],
    "kinds that compare equal": [("set", "line", 0), ("set", "line", False), ("set", "line", 0.0),
                                 ("set", "line", None), ("set", "line", "")],
    "removed, then the class value": [("del", "file"), ("set", "file", ""), ("set", "extra", 1)],
    "the last removed and set again": [("del", "line"), ("set", "line", "")],
    "the first removed": [("del", "tag"), ("set", "name", "n"), ("set", "tag", "xref"), ("del", "line"),
                          ("set", "line", 7)],
    "many named after the laid-out": [("set", f"f{i}", "v" * i) for i in range(20)]
                                     + [("del", "file"), ("set", "file", "")],
}


@pytest.mark.parametrize("edits", FIELD_EDITS.values(), ids=FIELD_EDITS.keys())
def test_laid_out_fields_read_as_assigned_in_their_order(edits):
    from tavrin.kivreport.infra import XRef
    e = XRef()
    model = {"tag": "xref", "file": "", "line": ""}
    for op, name, *value in edits:
        if op == "set":
            setattr(e, name, value[0])
            model[name] = value[0]
        else:
            delattr(e, name)
            del model[name]
        children = e.get_children()
        expected = {k: v for k, v in model.items() if k != "tag"}
        assert list(children) == list(expected)
        assert [(type(v), v) for v in children.values()] == [(type(v), v) for v in expected.values()]
        assert _package._pretty_xml(e) == reference(e)


# A step built by its holder keeps its cross reference, log slice and result packed until they are
# read; the first read hands out an element that stays (the same object, changes kept), and the
# step writes the same XML before and after.
def test_a_steps_packed_children_read_as_elements_that_stay():
    from tavrin.kivreport.testscript.testsegment import TestSegment
    sec = TestSegment("body")
    step = sec.add_teststage(id="s1", name="check", xref={"file": "t.py", "line": 4},
                             logfile={"filepath": "/l/run.log", "begin": 10, "size": 20},
                             result={"value": "passed"})
    before = _package._pretty_xml(step)
    assert "<xref" in before and 'begin="10"' in before and ">passed<" in before
    xref, slice_, result = step.xref, step.logfile, step.result
    assert (xref.file, xref.line) == ("t.py", 4)
    assert slice_.attrs == {"begin": 10, "size": 20} and slice_.filepath == "/l/run.log"
    assert result.value == "passed"
    assert step.xref is xref and step.logfile is slice_ and step.result is result
    assert _package._pretty_xml(step) == before
    xref.line = 9
    result.value = "failed"
    after = _package._pretty_xml(step)
    assert after == before.replace("<line>4</line>", "<line>9</line>").replace(">passed<", ">failed<") != before
    assert step.xref.line == 9 and step.result.value == "failed"
