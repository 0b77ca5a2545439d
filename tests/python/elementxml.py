"""Helpers for element XML tests: what an element appends, as plain tuples, and the pretty writer
checked against the interpreter's element tree printed by its DOM printer."""
import xml.dom.minidom
import xml.etree.ElementTree as ET

from tavrin.kivreport import _package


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


def texts(node):
    """(tag, text) of each child of `node`, in order."""
    return [(c.tag, c.text or "") for c in node]


def reference_pretty(element):
    """The interpreter's element tree of `element`, printed by its DOM printer."""
    return xml.dom.minidom.parseString(ET.tostring(dom(element))).toprettyxml(indent="  ")


def assert_pretty_matches_dom(element):
    assert _package._pretty_xml(element) == reference_pretty(element)
