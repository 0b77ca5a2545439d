"""Summary counters: integer counters, their setter, both XML forms and the result-counter reads."""
import xml.etree.ElementTree as ET

import pytest

from elementxml import assert_pretty_matches_dom, dom, child_texts
from tavrin.kivreport import _package
from tavrin.kivreport.exceptions.argument_errors import TypeMismatchError
from tavrin.kivreport.results.summary import Summary
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
from tavrin.results import ResultCounter
from tavrin.results.counter import ResultCounter as CounterFromItsModule

COUNTERS = ["aborted", "passed", "passx", "blocked", "skipped", "errored", "failed", "unknown", "never_ran"]
SUMMARY_TAGS = ["abort", "pass", "passx", "fail", "block", "skip", "error", "never_ran", "unknown", "total",
                "success_rate"]
RESULTS_ONLY = ["aborted", "passed", "passx", "failed", "blocked", "skipped", "errored", "unknown", "never_ran",
                "total", "success_rate"]
# Which counter each child of the summary element shows.
SHOWN = dict(zip(SUMMARY_TAGS, ["aborted", "passed", "passx", "failed", "blocked", "skipped", "errored",
                                "never_ran", "unknown"]))


def results_only(summary):
    parent = ET.Element("jobSummary")
    summary.generate_resultsonly_dom(parent)
    return parent


def test_a_new_summary():
    s = Summary()
    assert isinstance(s, KivReportElement) and isinstance(s, ResultCounter) and ResultCounter is CounterFromItsModule
    assert type(s).__module__ == "tavrin.kivreport.results.summary" and repr(s) == "Summary"
    assert Summary.tag == "summary" and s.get_tag() == "summary" and s.attrs is None
    assert [getattr(s, c) for c in COUNTERS] == [0] * 9 and list(s.get_children()) == COUNTERS
    assert (s.total, s.success_rate) == (0, 0.0)
    node = dom(s)
    assert node.tag == "summary" and not node.attrib
    assert child_texts(node) == list(zip(SUMMARY_TAGS, ["0"] * 10 + ["0.0"]))
    only = results_only(s)
    assert child_texts(only) == list(zip(RESULTS_ONLY, ["0"] * 10 + ["0.0"])) and only.find("summary") is None


@pytest.mark.parametrize("kwargs, changed", [
    ({"passed": 3, "failed": "2"}, {"passed": 3, "failed": 2}),    # decimal text is stored as an integer
    ({"never_ran": 4}, {"never_ran": 4}),
    ({"unknown": 5}, {"unknown": 5}),
    ({"passed": True}, {"passed": 1}),
    ({"aborted": " 7 ", "passx": "+2", "blocked": "-1"}, {"aborted": 7, "passx": 2, "blocked": -1}),
    ({"errored": 10 ** 12, "skipped": "0"}, {"errored": 10 ** 12, "skipped": 0}),
    ({}, {}),
    ({"pid": "1", "clienthost": "h", "weight": 2.5}, {}),
])
def test_set_args_stores_integers(kwargs, changed):
    s = Summary()
    for c in COUNTERS:
        setattr(s, c, 1)
    assert s.set_args(**kwargs) is None
    expected = {c: changed.get(c, 1) for c in COUNTERS}
    assert {c: getattr(s, c) for c in COUNTERS} == expected
    assert all(type(getattr(s, c)) is int for c in COUNTERS)
    shown = dict(child_texts(dom(s)))
    assert {tag: shown[tag] for tag in SHOWN} == {tag: str(expected[c]) for tag, c in SHOWN.items()}
    assert dict(child_texts(results_only(s)))["total"] == str(sum(expected.values()))
    assert not hasattr(s, "pid")


@pytest.mark.parametrize("kwargs", [
    {"passed": 2.5},
    {"passed": [1]},
    {"passed": None},
    {"failed": "two"},
    {"failed": "2.5"},
    {"failed": ""},
    {"passed": 1, "failed": 2.5},      # valid keys of the same call change nothing either
    {"unknown": 3, "never_ran": {}},
])
def test_set_args_refuses_what_is_not_a_count(kwargs):
    s = Summary()
    s.set_args(passed=4, failed=1)
    before = _package._pretty_xml(s)
    with pytest.raises(TypeMismatchError):
        s.set_args(**kwargs)
    assert {c: getattr(s, c) for c in COUNTERS} == {c: {"passed": 4, "failed": 1}.get(c, 0) for c in COUNTERS}
    assert _package._pretty_xml(s) == before


@pytest.mark.parametrize("value, got", [("two", "'two'"), ("2.5", "'2.5'"), ("", "''"), (2 ** 63, str(2 ** 63))])
def test_a_count_of_an_allowed_type_is_refused_by_what_it_holds(value, got):
    with pytest.raises(TypeMismatchError) as e:
        Summary().set_args(failed=value)
    assert e.value.message == f"Expecting an integer of at most 64 bits or the decimal text of one, Got {got}, for failed"


@pytest.mark.parametrize("counts, total, rate", [
    ({}, 0, 0.0),
    ({"passed": 3, "failed": 1}, 4, 75.0),
    ({"passed": 1, "passx": 1, "failed": 2}, 4, 50.0),
    ({"errored": 3}, 3, 0.0),
    ({"passed": 1, "never_ran": 1, "unknown": 1}, 3, 100 / 3),
    ({"passed": 8}, 8, 100.0),
])
def test_total_and_success_rate(counts, total, rate):
    s = Summary()
    s.set_args(**counts)
    assert s.total == total and s["total"] == total
    assert s.success_rate == pytest.approx(rate) and type(s.success_rate) is float
    assert dict(child_texts(dom(s)))["success_rate"] == repr(s.success_rate)
    assert dict(child_texts(results_only(s)))["total"] == str(total)


def test_counting_as_the_result_request_does():
    script, suite = Summary(), Summary()
    for value in ["passed", "passed", "failed", "passx", "never_ran"]:
        for s in (script, suite):
            setattr(s, value, getattr(s, value) + 1)
    assert (script.passed, script.failed, script.passx, script.never_ran) == (2, 1, 1, 1)
    assert script.total == 5 and script.success_rate == pytest.approx(60.0)
    assert dict(script) == {c: {"passed": 2, "failed": 1, "passx": 1, "never_ran": 1}.get(c, 0) for c in COUNTERS}
    assert script["passed"] == 2 and script["success_rate"] == pytest.approx(60.0)
    with pytest.raises(KeyError):
        script["bogus"]


def test_counts_are_read_through_the_fields():
    s = Summary()
    s.passed = 5
    s.set_args(failed="5")
    assert s["passed"] == 5 and dict(s)["failed"] == 5 and s.total == 10 and s.success_rate == 50.0


def test_a_counter_that_is_not_a_number_does_not_break_the_writers():
    s = Summary()
    s.passed = "3"        # a field assigned around the setter
    s.failed = "lots"
    s.unknown = None
    s.aborted = None
    assert s.total == 3
    node = dom(s)
    assert dict(child_texts(node))["fail"] == "lots"
    assert dict(child_texts(node))["unknown"] == dict(child_texts(node))["abort"] == ""   # nil as empty text
    assert_pretty_matches_dom(s)


def test_attributes_go_on_the_summary_element_only():
    s = Summary()
    s.attrs = {"scope": "suite", "n": 1}
    assert list(dom(s).attrib.items()) == [("scope", "suite"), ("n", "1")]
    assert not any(child.attrib for child in dom(s))
    assert all(not c.attrib for c in results_only(s))


def test_weight_is_read_but_never_written():
    s = Summary()
    assert isinstance(s.weight, float)
    s.weight = 0.75
    assert s.weight == 0.75
    assert "weight" not in [c.tag for c in dom(s)] and "weight" not in [c.tag for c in results_only(s)]
    assert "weight" not in dict(s)


def test_results_only_form_appends_under_the_given_parent():
    s = Summary()
    s.set_args(passed=2, unknown=1, never_ran=3)
    parent = ET.Element("jobSummary")
    ET.SubElement(parent, "first")
    s.generate_resultsonly_dom(parent)
    assert [c.tag for c in parent] == ["first"] + RESULTS_ONLY
    assert [c.text for c in parent][8:10] == ["1", "3"]   # unknown before never_ran here


def test_a_fresh_result_counter():
    c = ResultCounter()
    assert dict(c) == dict.fromkeys(COUNTERS, 0) and c.total == 0 and c.success_rate == 0.0
    assert c["passed"] == 0


@pytest.mark.parametrize("counts", [{}, {"passed": 3, "failed": 1, "never_ran": 2}])
def test_pretty_writer_matches_the_dom_printer(counts):
    s = Summary()
    s.set_args(**counts)
    assert_pretty_matches_dom(s)
    holder = KivReportElement()
    holder.tag = "testscript"
    holder.summary = s
    assert_pretty_matches_dom(holder)
