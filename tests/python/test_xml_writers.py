"""The pretty and compact writers against the interpreter's element tree and DOM printer."""
import random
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
