"""The pretty and compact writers against the interpreter's element tree and DOM printer."""
import datetime
import importlib
import random
import subprocess
import sys
import xml.dom.minidom
import xml.etree.ElementTree as ET

import pytest

from tavrin.kivreport import _package
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
from tavrin.kivreport.toplevel.plainlist import PlainList

TEXTS = ["", "plain", "a & b", "<tag>", 'say "hi"', "it's", "x > y", "line1\nline2", "tab\there",
         "cr\rlf\r\nend", "  padded  ", "üñïçødé ☃ 漢字 😀", "]]>", "&amp;", " "]
NAMES = ["alpha", "b", "step_1", "x-y", "n.m"]


def reference(element):
    holder = ET.Element("holder")
    element.generate_dom(holder)
    root = holder[0]
    return xml.dom.minidom.parseString(ET.tostring(root)).toprettyxml(indent="  ")


def random_element(rng, depth=0):
    e = KivReportElement()
    e.tag = rng.choice(NAMES)
    if rng.random() < 0.5:
        e.attrs = {rng.choice(NAMES) + str(i): rng.choice(TEXTS + [1, True, None, 2.5]) for i in range(rng.randint(0, 3))}
    for i in range(rng.randint(0, 4)):
        kind = rng.random()
        name = rng.choice(NAMES) + str(i)
        if kind < 0.4 and depth < 5:
            setattr(e, name, random_element(rng, depth + 1))
        elif kind < 0.5 and depth < 5:
            setattr(e, name, [random_element(rng, depth + 1) for _ in range(rng.randint(0, 3))])
        elif kind < 0.6:
            pl = PlainList(rng.choice(NAMES))
            pl.extend(rng.choice(TEXTS) for _ in range(rng.randint(0, 3)))
            setattr(e, name, pl)
        else:
            setattr(e, name, rng.choice(TEXTS + [0, -7, False, True, 1e20, None, {"k": "v"}]))
    return e


@pytest.mark.parametrize("seed", range(60))
def test_pretty_writer_matches_the_dom_printer(seed):
    e = random_element(random.Random(seed))
    assert _package._pretty_xml(e) == reference(e)


@pytest.mark.parametrize("seed", range(20))
def test_compact_writer_matches_the_element_tree(seed):
    e = random_element(random.Random(1000 + seed))
    holder = ET.Element("holder")
    e.generate_dom(holder)
    assert _package._compact_xml(e) == ET.tostring(holder[0], encoding="unicode")


def test_mixed_content_and_tails_match_the_dom_printer():
    root = ET.Element("r", {"z": "1", "a": "q\"<&>\n\t\r"})
    root.text = "lead"
    c = ET.SubElement(root, "c")
    c.tail = "tail one"
    ET.SubElement(root, "d").text = "only text"
    e = ET.SubElement(root, "e")
    ET.SubElement(e, "f").tail = "\r\n"
    holder = ET.Element("holder")
    holder.append(root)
    expected = xml.dom.minidom.parseString(ET.tostring(root)).toprettyxml(indent="  ")
    assert _package._pretty_children(holder) == expected


@pytest.mark.parametrize("bad, shown", [
    ("a\x00b", "a\ufffdb"), ("bell\x07", "bell\ufffd"), ("\x1b[0m", "\ufffd[0m"), ("nc\ufffe", "nc\ufffd"),
    ("ok\ttab", "ok\ttab"),
])
def test_characters_xml_forbids_are_replaced(bad, shown):
    e = KivReportElement()
    e.tag = "t"
    e.attrs = {"v": bad}
    e.text = bad
    out = _package._pretty_xml(e)
    clean = KivReportElement()
    clean.tag = "t"
    clean.attrs = {"v": shown}
    clean.text = shown
    assert out == reference(clean)
    xml.dom.minidom.parseString(out.encode())  # the document stays readable


def test_names_that_are_not_xml_names_are_made_valid():
    e = KivReportElement()
    e.tag = "bad tag<"
    e.attrs = {"1st key": "v"}
    setattr(e, "with space", 1)
    out = _package._pretty_xml(e)
    doc = xml.dom.minidom.parseString(out.encode())
    assert doc.documentElement.tagName == "bad_tag_"
    assert doc.documentElement.getAttribute("_st_key") == "v"


def test_deep_nesting_is_refused_not_crashed():
    root = cur = KivReportElement()
    for _ in range(5000):
        nxt = KivReportElement()
        cur.child = nxt
        cur = nxt
    with pytest.raises(RecursionError):
        _package._pretty_xml(root)
    # Take the chain apart from the bottom so that freeing it does not recurse either.
    chain = []
    cur = root
    while "child" in cur.get_children():
        chain.append(cur)
        cur = cur.child
    for e in reversed(chain):
        del e.child


class _Text:
    """A value whose text form runs `act` first, then gives `text` or, when that is None, fails; its
    representation form is "r"."""
    def __init__(self, act, text="s"):
        self.act, self.text = act, text

    def __str__(self):
        self.act()
        if self.text is None:
            raise ValueError("no text form")
        return self.text

    def __repr__(self):
        return "r"


class _Repr:
    """A value whose representation form runs `act` first, then gives "r"."""
    def __init__(self, act):
        self.act = act

    def __repr__(self):
        self.act()
        return "r"


def _fields(e, **values):
    for name, value in values.items():
        setattr(e, name, value)


# Each row: values whose text forms change the element while it is written, and what the document
# then shows. The writer goes on with what the element holds as it goes on, and a value it started
# to write is written from what it was (its representation form when its text form fails).
HOSTILE_TEXTS = {
    "an attribute adds attributes": (
        lambda e: _fields(e, attrs={"a": _Text(lambda: e.attrs.update({f"k{i}": "x" * 20 for i in range(100)})),
                                    "b": "2"}),
        lambda root, e: len(root.attrib) == 102
        and root.attrib == {k: "s" if k == "a" else v for k, v in e.attrs.items()}),
    "an attribute clears the attributes": (
        lambda e: _fields(e, attrs={"a": _Text(lambda: e.attrs.clear()), "b": "2"}),
        lambda root, e: root.attrib == {"a": "s"}),
    "an attribute deletes itself and fails": (
        lambda e: _fields(e, attrs={"a": _Text(lambda: e.attrs.pop("a"), None), "b": "2"}),
        lambda root, e: root.attrib["a"] == "r"),
    "an attribute's list item replaces the list": (
        lambda e: _fields(e, attrs={"a": [_Repr(lambda: e.attrs.update({"a": []})), 2, 3]}),
        lambda root, e: root.attrib == {"a": "[r, 2, 3]"}),
    "a field adds fields and fails": (
        lambda e: _fields(e, v=_Text(lambda: [setattr(e, f"f{i}", "x" * 20) for i in range(100)], None)),
        lambda root, e: root.find("v").text == "r"),
    "a field deletes itself and fails": (
        lambda e: _fields(e, v=_Text(lambda: delattr(e, "v"), None), w="after"),
        lambda root, e: [(c.tag, c.text) for c in root] == [("v", "r"), ("w", "after")]),
    "a tuple's item deletes the tuple": (
        lambda e: _fields(e, v=(_Repr(lambda: delattr(e, "v")), 2)),
        lambda root, e: root.find("v").text == "(r, 2)"),
    "a name in children replaces children": (
        lambda e: _fields(e, v="1", children=[_Text(lambda: setattr(e, "children", ["v"]), "v"), "v", "v"]),
        lambda root, e: [(c.tag, c.text) for c in root] == [("v", "1")] * 3),
    "the date format deletes the date": (
        lambda e: _fields(e, when=datetime.datetime(2024, 5, 1, 8, 0),
                          date_format=_Text(lambda: delattr(e, "when"), "%Y")),
        lambda root, e: root.find("when").text == "2024"),
}


# A user field writes its attributes and value by a writer of its own.
WRITTEN_AS = {"an attribute adds attributes": ["KivReportElement", "UserField"],
              "an attribute clears the attributes": ["KivReportElement", "UserField"]}


@pytest.mark.parametrize("setup, shows, cls", [
    pytest.param(setup, shows, cls, id=f"{name}-{cls}")
    for name, (setup, shows) in HOSTILE_TEXTS.items() for cls in WRITTEN_AS.get(name, ["KivReportElement"])])
def test_text_forms_that_change_the_element_being_written(setup, shows, cls):
    from tavrin.kivreport.runinfo.userfield import UserField
    e = {"KivReportElement": KivReportElement, "UserField": UserField}[cls]()
    e.tag = "t"
    setup(e)
    root = ET.fromstring(_package._pretty_xml(e))
    assert root.tag == "t" and shows(root, e)


def _set_tag(e, v):
    e.tag = v


def _set_id_name(e, v):
    e.id.attrs["name"] = v


# The representation of a section names two fields; the text form of the first adds fields, which
# moves the element's storage, and the second is read where it is then.
REPRESENTED = {
    "TestSegment": ("testscript.testsegment", _set_tag, "TestSegment(tag='t', name='n')"),
    "CommonSubSegment": ("testscript.commonsubsegment", _set_id_name, "SubSection(id='t', name='n')"),
    "InfraHandlerSection": ("handlers", _set_tag, "InfraHandlerSection(tag='t', name='n')"),
}


@pytest.mark.parametrize("cls", REPRESENTED)
def test_representations_whose_first_text_form_changes_the_element(cls):
    module, set_first, shown = REPRESENTED[cls]
    e = getattr(importlib.import_module(f"tavrin.kivreport.{module}"), cls)()
    e.name = "n"
    set_first(e, _Text(lambda: [setattr(e, f"f{i}", "x" * 20) for i in range(100)], "t"))
    assert repr(e) == shown


# Fails the n-th allocation of the interpreter while an element builds its element tree, for each n
# up to a bound, each in a forked child; prints what each build gave.
FAILED_ALLOCATIONS = """
import os, sys, _testcapi
import xml.etree.ElementTree as ET
from tavrin.kivreport.infra import LogFile
e = LogFile()
e.filepath = "/tmp/run.log"
e.attrs = {"a": "x" * 100, "b": "y\\x01"}
for n in range(int(sys.argv[1])):
    r, w = os.pipe()
    if os.fork() == 0:
        parent, build = ET.Element("r"), e.generate_dom  # the bound method is made before
        _testcapi.set_nomemory(n, n + 1)
        try:
            build(parent)
            out = "built"
        except BaseException as x:
            out = f"{type(x).__name__}: {x}"
        finally:
            _testcapi.remove_mem_hooks()
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    out = os.read(r, 4096).decode() or "died"
    os.close(r)
    os.wait()
    print(out.replace("\\n", " "))
"""


def test_a_failed_allocation_while_an_element_tree_is_built_is_a_memory_error():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("the interpreter cannot fail its allocations on demand")
    run = subprocess.run([sys.executable, "-c", FAILED_ALLOCATIONS, "40"], capture_output=True, text=True,
                         timeout=120)
    outcomes = run.stdout.splitlines()
    assert run.returncode == 0 and len(outcomes) == 40, run.stderr
    assert set(outcomes) <= {"built", "MemoryError: "}, outcomes
    assert "MemoryError: " in outcomes
