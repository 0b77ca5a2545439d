"""Python values stored in element fields: dictionary fields stay consistent through every change,
and values that contain themselves or nest without end are refused with a Python error."""
import subprocess
import sys
import textwrap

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


class _Key(str):
    """A text key that the interpreter keeps apart from the equal plain text."""
    def __eq__(self, other):
        return self is other

    def __hash__(self):
        return id(self)


# Keys that are distinct in Python but meet as one text in the core: the field keeps one entry per text.
@pytest.mark.parametrize("items", [
    [("\ud800", 1), ("?", 2)],
    [("?", 2), ("\ud800", 1)],
    [(_Key("a"), 1), ("a", 2), (_Key("a"), 3)],
], ids=["surrogate-first", "surrogate-last", "text-subclass"])
def test_dict_field_keys_that_meet_as_one_text_stay_one_entry(items):
    e = KivReportElement()
    e.d = dict(items)
    keys = list(e.d.keys())
    assert len(keys) == len(set(keys)) == len(e.d)
    for k in keys:
        e.d[k] = "x"
    assert len(e.d) == len(keys) and all(v == "x" for v in e.d.values())


# Each case runs in a child process: a conversion that recursed without end would take the test run
# down. `value` is what is stored, `store` how; the field keeps what it held before.
SELF_REFERENCING = {
    "list holds itself": "value = []; value.append(value)",
    "dict holds itself": "value = {}; value['me'] = value",
    "cycle through two lists": "a = []; b = [a]; a.append(b); value = [b]",
    "cycle through a dict": "a = []; a.append({'x': [a]}); value = a",
    "list subclass holds itself": "class L(list): pass\nvalue = L(); value.append(value)",
}
STORES = {
    "assignment": "e.x = value",
    "list field append": "e.x.append(value)",
    "dict field item": "e.y['k'] = value",
    "plain list append": "p.append(value)",
}


@pytest.mark.parametrize("store", STORES.values(), ids=STORES.keys())
@pytest.mark.parametrize("make", SELF_REFERENCING.values(), ids=SELF_REFERENCING.keys())
def test_self_referencing_values_are_refused(make, store):
    code = textwrap.dedent("""
        from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
        from tavrin.kivreport.toplevel.plainlist import PlainList
        e = KivReportElement(); e.x = [1]; e.y = {"a": 1}
        p = PlainList("host"); p.append("h1")
    """) + make + "\n" + textwrap.dedent(f"""
        try:
            {store}
        except ValueError as err:
            print("ValueError:", err)
        print(e.x, e.y, p.items)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    assert lines[0].startswith("ValueError:") and "contains itself" in lines[0], out.stdout
    assert lines[1] == "[1] {'a': 1} ['h1']"


def test_nesting_past_the_cap_is_refused_and_within_it_kept():
    code = textwrap.dedent("""
        from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
        e = KivReportElement(); e.x = "before"
        deep = []
        for _ in range(100000):
            deep = [deep]
        try:
            e.x = deep
        except RecursionError:
            print("RecursionError", e.x)
        ok = {}
        for _ in range(200):
            ok = {"k": [ok]}
        e.x = ok
        print(e.x == ok)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "RecursionError before\nTrue\n"


def test_shared_values_that_are_no_cycle_are_kept():
    e = KivReportElement()
    shared = [1, {"a": 2}]
    e.x = [shared, shared, {"s": shared}, (shared, shared)]
    assert e.x == [[1, {"a": 2}], [1, {"a": 2}], {"s": [1, {"a": 2}]}, ([1, {"a": 2}], [1, {"a": 2}])]
    e.y = []
    e.y.append(e.x)  # a view gives back the list it shows
    e.x.append(0)
    assert e.y[0][-1] == 0
