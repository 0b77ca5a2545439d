"""Helpers for the element tests: what an element appends to the interpreter's element tree (the node
itself, or plain tuples to compare), and the pretty writer's bytes against the interpreter's DOM
printer of the same tree."""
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
    """The one XML element that `element.generate_dom` appends under a fresh parent."""
    holder = ET.Element("holder")
    element.generate_dom(holder)
    assert len(holder) == 1, ET.tostring(holder)
    return holder[0]


def shape(node):
    """(tag, attributes in order, text, children) of an element-tree node; no text reads as ''."""
    return (node.tag, list(node.attrib.items()), node.text or "", [shape(c) for c in node])


def leaf(tag, text="", attrs=()):
    """The shape of an element without children."""
    return (tag, list(attrs), text, [])


def child_texts(node):
    """(tag, text) of each child of the element-tree node `node`, in order; no text reads as ''."""
    return [(c.tag, c.text or "") for c in node]


def child_tags(element):
    """The tags of the children of `element`'s XML, in order."""
    return [c.tag for c in dom(element)]


def pretty(element):
    """The pretty writer's document of `element`."""
    return _package._pretty_xml(element)


def reference_pretty(element):
    """The interpreter's element tree of `element`, printed by its DOM printer."""
    return xml.dom.minidom.parseString(ET.tostring(dom(element))).toprettyxml(indent="  ")


def assert_pretty_matches_dom(element):
    assert pretty(element) == reference_pretty(element)


def xml_text(element):
    """The element's XML as text, to compare a whole element before and after a request."""
    return ET.tostring(dom(element), encoding="unicode")
