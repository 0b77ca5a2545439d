"""Python values stored in element fields: dictionary fields stay consistent through every change."""
import pytest

from tavrin.kivreport.toplevel.kivreportelement import KivReportElement


# Sizes on both sides of the switch from a linear scan to the hash index of a dictionary.
@pytest.mark.parametrize("before, after", [(9, 9), (9, 8), (8, 9), (17, 9), (9, 40), (100, 100)])
def test_dict_field_cleared_and_refilled_finds_every_key(before, after):
    e = KivReportElement()
    e.d = {f"old{i}": i for i in range(before)}
    assert all(f"old{i}" in e.d for i in range(before))  # a lookup builds the index
    e.d.clear()
    assert len(e.d) == 0 and "old0" not in e.d
    for i in range(after):
        e.d[f"new{i}"] = i
    assert [e.d[f"new{i}"] for i in range(after)] == list(range(after))
    assert not any(f"old{i}" in e.d for i in range(before))
    for i in range(after):  # assignment replaces in place, never adds a second entry
        e.d[f"new{i}"] = -i
    assert list(e.d.items()) == [(f"new{i}", -i) for i in range(after)]
    e.d.setdefault("new0", "unused")
    e.d.update({"new1": "u"})
    assert len(e.d) == after and e.d["new1"] == "u" and e.d.get("new0") == 0


def test_dict_field_stays_consistent_under_mixed_changes():
    e = KivReportElement()
    e.d = {}
    model = {}
    for step in range(400):
        key = f"k{step * 7 % 23}"
        if step % 5 == 4:
            assert e.d.pop(key, None) == model.pop(key, None)
        elif step % 37 == 36:
            e.d.clear()
            model.clear()
        else:
            e.d[key] = step
            model[key] = step
        assert dict(e.d.items()) == model and len(e.d) == len(model)
