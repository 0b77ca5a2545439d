"""Result tally and roll-up elements: plain holders written by the generic rule."""
import pytest

from elementxml import assert_pretty_matches_dom, dom, leaf, shape, child_texts
from tavrin.kivreport.results.resulttally import ResultTally
from tavrin.kivreport.results.rollupoutcome import RollUpOutcome
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

COUNTS = ["NumAbort", "NumPass", "NumBlock", "NumSkip", "NumPauses", "NumCleans", "NumReloads", "NumCrashes"]


@pytest.mark.parametrize("cls, module, tag", [
    (ResultTally, "tavrin.kivreport.results.resulttally", "resulttally"),
    (RollUpOutcome, "tavrin.kivreport.results.rollupoutcome", "rollupOutcome"),
])
def test_classes_and_their_plain_operations(cls, module, tag):
    e = cls()
    assert isinstance(e, KivReportElement) and cls.__module__ == module
    assert e.get_tag() == tag and e.get_attrs() is None and repr(e) == e.ctx_name() == cls.__name__
    assert not hasattr(e, "set_args")
    e.start()
    e.stop()
    assert e.isstarted() and e.isstopped() and not hasattr(e, "starttime")
    with pytest.raises(TypeError):
        cls(1)


def test_a_new_tally_writes_eight_empty_counts():
    t = ResultTally()
    assert list(t.get_children()) == COUNTS and all(getattr(t, c) == "" for c in COUNTS)
    assert shape(dom(t)) == ("resulttally", [], "", [leaf(c) for c in COUNTS])


@pytest.mark.parametrize("assign, children", [
    ({"NumPass": 7}, [(c, "7" if c == "NumPass" else "") for c in COUNTS]),
    ({"NumAbort": "3"}, [(c, "3" if c == "NumAbort" else "") for c in COUNTS]),
    ({"NumCrashes": 1, "NumAbort": 2}, [(c, {"NumCrashes": "1", "NumAbort": "2"}.get(c, "")) for c in COUNTS]),
    ({"NumSkip": None}, [(c, "") for c in COUNTS if c != "NumSkip"]),
    ({"NumPauses": True}, [(c, "1" if c == "NumPauses" else "") for c in COUNTS]),
    ({"extra": "x"}, [(c, "") for c in COUNTS] + [("extra", "x")]),
])
def test_tally_fields_keep_their_order(assign, children):
    t = ResultTally()
    for name, value in assign.items():
        setattr(t, name, value)
    assert child_texts(dom(t)) == children
    assert_pretty_matches_dom(t)


@pytest.mark.parametrize("value, text", [
    ("", ""), ("passed", "passed"), (True, "1"), (False, "0"), (3, "3"), (None, None), ("a\x00<b>", "a\ufffd<b>"),
])
def test_roll_up_writes_its_value_as_a_child(value, text):
    r = RollUpOutcome()
    assert r.value == "" and list(r.get_children()) == ["value"]
    r.value = value
    node = dom(r)
    assert node.tag == "rollupOutcome" and not node.text and not node.attrib
    assert child_texts(node) == ([] if text is None else [("value", text)])
    assert_pretty_matches_dom(r)
