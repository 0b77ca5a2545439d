"""Containers and child records that an element makes on first access: seen from Python they behave
as if made with the element (same values, same XML, stable identity, never shared between elements)."""
import pytest

from elementxml import T0, dom, not_collected, pretty, reference_pretty
from tavrin.kivreport.infra import LogFile
from tavrin.kivreport.runinfo import RunInfo
from tavrin.kivreport.testscript.result import Result
from tavrin.kivreport.testscript.testoutcome import TestOutcome
from tavrin.kivreport.testscript.testsegment import TestSegment
from tavrin.kivreport.testscript.teststage import TestStage
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

not_collected(TestStage, TestSegment, TestOutcome)

MAKERS = {
    "RunInfo": RunInfo,
    "Result": Result,
    "LogFile": LogFile,
    "TestStage": TestStage,
    "TestSegment": lambda: TestSegment("body"),
    "TestOutcome": lambda: TestOutcome("tc1"),
}


# The containers and records that these classes and their records hold.
NAMES = ("attrs", "extra", "teststages", "sections", "checkpoints", "kivhandlers", "commonsubsegments",
         "testoutcomehandlers", "userfields", "pauses", "errors", "diags", "comments", "items", "xref", "logfile",
         "runinfo", "initinfo", "result", "id", "dut", "interface")


def fields(element):
    """(name, value) of the containers and records that the element has, read through attributes."""
    return [(n, getattr(element, n)) for n in NAMES if hasattr(element, n)]


def read_everything(element, depth=0):
    """Reads the containers and records of the element and of the records below it."""
    assert depth < 50
    for _, value in fields(element):
        if isinstance(value, KivReportElement):
            read_everything(value, depth + 1)


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_untouched_element_writes_what_a_read_one_writes(clock, make):
    clock(T0)
    untouched, read = make(), make()
    before = pretty(untouched)
    read_everything(read)
    assert pretty(read) == before == reference_pretty(untouched)
    assert pretty(make()) == before  # reading one element changed nothing that others share


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_containers_and_records_are_stable_and_never_shared(make):
    a, b = make(), make()
    held = fields(a)
    assert held
    for name, value in held:
        again = getattr(a, name)
        if isinstance(value, KivReportElement):
            assert again is value and getattr(b, name) is not value, name
        elif isinstance(value, (list, dict)):
            assert again == value == getattr(b, name), name
            if isinstance(value, list):
                again.append("marker")
                assert "marker" in getattr(a, name) and "marker" not in getattr(b, name), name
            else:
                again["marker"] = 1
                assert "marker" in getattr(a, name) and "marker" not in getattr(b, name), name


def test_records_made_through_requests_reach_only_their_step(clock):
    clock(T0)
    holder = TestSegment("body")
    first = holder.add_teststage(id="1", name="one", runinfo={"comment": "c1", "diag": "d1"})
    second = holder.add_teststage(id="2", name="two")
    nested = first.add_teststage(id="1.1", name="inner")
    assert first.teststages == [nested] and second.teststages == []
    assert [c.tag for c in dom(first.runinfo)] == ["diag", "comment"]
    assert list(dom(second).find("runinfo")) == [] and dom(second).find("step") is None
    assert pretty(TestStage()) == reference_pretty(TestStage())
    # An assignment replaces an untouched record without making it; removal leaves the class default.
    second.runinfo = "replaced"
    del second.teststages
    assert second.runinfo == "replaced" and dom(second).find("runinfo").text == "replaced"
    with pytest.raises(AttributeError):
        second.teststages


@pytest.mark.parametrize("make", [Result, LogFile])
def test_attributes_from_get_attrs_are_the_elements_own(make):
    written, other = make(), make()
    before = pretty(written)  # the writer reads the attributes without making them
    attrs = written.get_attrs()
    attrs["extra"] = "1"
    assert written.attrs["extra"] == "1" and written.get_attrs() is not None
    assert "extra" not in other.get_attrs() and "extra" not in make().attrs
    assert pretty(make()) == before and 'extra="1"' in pretty(written)
