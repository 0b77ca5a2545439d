"""Small helpers for the element tests: an element's XML as the interpreter's element tree sees it,
and the pretty writer's bytes against the interpreter's DOM printer."""
import datetime
import xml.dom.minidom
import xml.etree.ElementTree as ET

from tavrin.kivreport import _package

T0 = datetime.datetime(2024, 5, 1, 8, 0, 0, 250000)
T0_TEXT = "2024-05-01T08:00:00"


def not_collected(*classes):
    """Element classes named Test... are not test classes; tells pytest so."""
    for cls in classes:
        cls.__test__ = False


def dom(element):
    """The element tree that `element.generate_dom` appends under a holder."""
    holder = ET.Element("holder")
    element.generate_dom(holder)
    assert len(holder) == 1
    return holder[0]


def child_tags(element):
    return [c.tag for c in dom(element)]


def texts(element):
    """(tag, text) of every child of the element's XML that has no children of its own."""
    return [(c.tag, c.text) for c in dom(element) if len(c) == 0]


def reference_pretty(element):
    return xml.dom.minidom.parseString(ET.tostring(dom(element))).toprettyxml(indent="  ")


def pretty(element):
    return _package._pretty_xml(element)
