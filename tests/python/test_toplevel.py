"""The report root and the plain list."""
import xml.dom.minidom
import xml.etree.ElementTree as ET

import pytest

from tavrin.kivreport import testsuite as suite_module
from tavrin.kivreport.toplevel.kivreport_top import KivReport
from tavrin.kivreport.toplevel.plainlist import PlainList

NS = "http://schemas.tavrin.example/xml/schema/kivreport"


def test_root_document_and_kept_tree():
    r = KivReport()
    assert r.get_dom() is None and r.tag == "kivreport" and isinstance(r.testsuite, suite_module.TestSuite)
    first = r.generate_dom()
    assert first.tag == "kivreport"
    assert list(first.attrib.items()) == [
        ("xmlns", NS), ("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"), ("xmlns:schemaLocation", NS + ".xsd")]
    assert [c.tag for c in first] == ["testsuite"]
    second = r.generate_dom()
    assert second is not first and r.get_dom() is second
    r.NSMAP["xmlns"] = "urn:other"
    assert first.get("xmlns") == NS and r.generate_dom().get("xmlns") == "urn:other"


def test_native_pretty_output_equals_the_dom_printer_of_the_built_tree():
    r = KivReport()
    r.testsuite.initinfo.hosts.extend(["h1", "h<2>"])
    r.testsuite.archivefile = "a & b.tar"
    expected = xml.dom.minidom.parseString(ET.tostring(r.generate_dom())).toprettyxml(indent="  ")
    assert r._pretty_xml() == expected
    assert expected.startswith('<?xml version="1.0" ?>\n<kivreport xmlns=') and expected.endswith("</kivreport>\n")


def test_replacing_the_suite_and_a_failing_suite():
    r = KivReport()
    first = r.generate_dom()

    class Failing(suite_module.TestSuite):
        def generate_dom(self, parent):
            raise RuntimeError("suite broke")

    r.testsuite = Failing()
    with pytest.raises(RuntimeError, match="suite broke"):
        r.generate_dom()
    assert r.get_dom() is first
    with pytest.raises(TypeError):
        KivReport(1)


class LooksLikeASuite:
    """Not an element, though it has the operation."""
    def generate_dom(self, parent):
        ET.SubElement(parent, "testsuite")


@pytest.mark.parametrize("suite", [None, "suite", 5, LooksLikeASuite()], ids=["None", "text", "int", "look-alike"])
def test_a_suite_that_is_not_an_element_is_refused_by_every_writer(tmp_path, suite):
    r = KivReport()
    first = r.generate_dom()
    path = tmp_path / "ResultsDetails.xml"
    r._write_pretty(str(path))
    good = path.read_text()
    r.testsuite = suite
    for write in (r.generate_dom, r._pretty_xml, lambda: r._write_pretty(str(path))):
        with pytest.raises(TypeError, match="testsuite .*not a report element.*" + type(suite).__name__):
            write()
    assert r.get_dom() is first and path.read_text() == good


def test_a_failing_element_suite_fails_every_writer():
    from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

    class Failing(KivReportElement):  # an element, though not a test suite
        def generate_dom(self, parent):
            ET.SubElement(parent, "partial")
            raise KeyError("broke")

    r = KivReport()
    first = r.generate_dom()
    r.testsuite = Failing()
    for write in (r.generate_dom, r._pretty_xml):
        with pytest.raises(KeyError, match="broke"):
            write()
    assert r.get_dom() is first


def test_write_pretty_replaces_the_file_only_when_complete(tmp_path):
    path = tmp_path / "ResultsDetails.xml"
    r = KivReport()
    r._write_pretty(str(path))
    good = path.read_text()
    assert good == r._pretty_xml()

    class Failing(suite_module.TestSuite):
        def generate_dom(self, parent):
            raise RuntimeError("suite broke")

    r.testsuite = Failing()
    with pytest.raises(RuntimeError):
        r._write_pretty(str(path))
    assert path.read_text() == good and sorted(p.name for p in tmp_path.iterdir()) == ["ResultsDetails.xml"]


def sub(parent_tag="p"):
    return ET.Element(parent_tag)


def test_plain_list():
    pl = PlainList("host", unknown="ignored")
    assert len(pl) == 0 and pl.items == [] and not hasattr(pl, "unknown")
    parent = sub()
    ET.SubElement(parent, "first")
    pl.generate_dom(parent)
    assert ET.tostring(parent) == b"<p><first /></p>"
    pl.append("h1")
    pl.extend(["h2", "h3"])
    pl.extend([])
    pl.generate_dom(parent)
    pl.generate_dom(parent)
    assert [(c.tag, c.text) for c in parent][1:] == [("host", "h1"), ("host", "h2"), ("host", "h3")] * 2
    assert pl.items == ["h1", "h2", "h3"]
    with pytest.raises(TypeError):
        PlainList()
    with pytest.raises(TypeError):
        PlainList("a", "b")


def test_plain_list_values_that_are_not_texts():
    pl = PlainList(tag="v")
    pl.extend([None, "", 5, {"k": 1}])
    parent = sub()
    pl.generate_dom(parent)
    assert [c.text for c in parent] == [None, None, "5", "{'k': 1}"]


def test_plain_list_as_a_field_stands_in_the_owner():
    owner = KivReport()
    owner.testsuite.initinfo.hosts.extend(["a", "b"])
    init = owner.generate_dom().find("testsuite/initinfo")
    assert [(c.tag, c.text) for c in init if c.tag == "host"] == [("host", "a"), ("host", "b")]
