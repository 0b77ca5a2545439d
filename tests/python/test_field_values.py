"""Python values stored in element fields: dictionary fields stay consistent through every change,
and values that contain themselves or nest without end are refused with a Python error."""
import subprocess
import sys
import textwrap
import types
from collections.abc import Mapping, MutableSequence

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


# --- callbacks that change the container or element being changed ----------------------------------

class _OnDel:
    """Runs `act` when the interpreter drops it."""
    def __init__(self, act):
        self.act = act

    def __del__(self):
        self.act()


class _OnEq:
    """Runs `act` at each comparison, then answers `equal`."""
    def __init__(self, act, equal):
        self.act, self.equal = act, equal

    def __eq__(self, other):
        self.act()
        return self.equal


def _outcome(call):
    try:
        return call()
    except Exception as err:  # the kind of error is part of the outcome
        return type(err)


# Each row: the fields it reads afterwards, and a change whose callback changes the same container or
# element while the change is under way. Dropped items are released once the container is whole
# again, and comparisons see the list as it is at that moment, as the interpreter does.
HOSTILE_CHANGES = {
    "list clear, a dropped item appends": ("l", lambda t: (
        setattr(t, "l", [1, _OnDel(lambda: t.l.append("late")), 2]), t.l.clear())),
    "list del, a dropped item appends": ("l", lambda t: (
        setattr(t, "l", [_OnDel(lambda: t.l.extend(range(50))), 1, 2]), t.l.__delitem__(0))),
    "list pop, the popped item appends": ("l", lambda t: (
        setattr(t, "l", [1, _OnDel(lambda: t.l.append("late")), 2]), t.l.pop(1) and None)),
    "list item replaced, the old one appends": ("l", lambda t: (
        setattr(t, "l", [_OnDel(lambda: t.l.extend(range(50))), 1]), t.l.__setitem__(0, "new"))),
    "list replaced, an old item appends to the new": ("l", lambda t: (
        setattr(t, "l", [_OnDel(lambda: t.l.append("late"))]), setattr(t, "l", [1]))),
    "remove, the comparison clears the list": ("l", lambda t: (
        setattr(t, "l", [1, 2, 3]), t.l.remove(_OnEq(lambda: t.l.clear(), True)))),
    "remove, the comparison inserts before": ("l", lambda t: (
        setattr(t, "l", [1, 2, 3]), t.l.remove(_OnEq(lambda: t.l.insert(0, "front"), True)))),
    "remove, the comparison pops the first": ("l", lambda t: (
        setattr(t, "l", [1, 2, 3]), t.l.remove(_OnEq(lambda: t.l.pop(0), False)))),
    "index, the comparison pops the first": ("l", lambda t: (
        setattr(t, "l", [1, 2, 3]), t.l.index(_OnEq(lambda: t.l.pop(0), False)))),
    "count, the comparison pops the first": ("l", lambda t: (
        setattr(t, "l", [1, 2, 3]), t.l.count(_OnEq(lambda: t.l.pop(0), False)))),
    "in, the comparison pops the first": ("l", lambda t: (
        setattr(t, "l", [1, 2, 3]), _OnEq(lambda: t.l.pop(0), False) in t.l)),
    "index, the comparison clears the list": ("l", lambda t: (
        setattr(t, "l", [1, 2, 3]), t.l.index(_OnEq(lambda: t.l.clear(), True)))),
    "dict clear, dropped values add": ("d", lambda t: (
        setattr(t, "d", {f"k{i}": _OnDel(lambda i=i: t.d.update({f"late-key-{i}": i})) for i in range(5)}), t.d.clear())),
    "dict del, the dropped value adds many": ("d", lambda t: (
        setattr(t, "d", {"a": _OnDel(lambda: t.d.update({f"k{i}": i for i in range(50)})), "b": 1}),
        t.d.__delitem__("a"))),
    "dict pop, the popped value adds": ("d", lambda t: (
        setattr(t, "d", {"a": _OnDel(lambda: t.d.update({"late": 1})), "b": 1}), t.d.pop("a") and None)),
    "dict value replaced, the old one adds many": ("d", lambda t: (
        setattr(t, "d", {"a": _OnDel(lambda: t.d.update({f"k{i}": i for i in range(50)}))}),
        t.d.__setitem__("a", "new"))),
    "dict replaced, an old value adds to the new": ("d", lambda t: (
        setattr(t, "d", {"a": _OnDel(lambda: t.d.update({"late": 1}))}), setattr(t, "d", {"b": 2}))),
    "field replaced, the old value sets another": ("file w", lambda t: (
        setattr(t, "file", _OnDel(lambda: setattr(t, "w", 2))), setattr(t, "file", 1))),
    "field deleted, its value sets it again": ("file", lambda t: (
        setattr(t, "file", _OnDel(lambda: setattr(t, "file", "again"))), delattr(t, "file"))),
    "field deleted, its value sets many": ("file w0 w40", lambda t: (
        setattr(t, "file", _OnDel(lambda: [setattr(t, f"w{i}", i) for i in range(41)])), delattr(t, "file"))),
}


def _state(t, names):
    def plain(v):
        return list(v) if isinstance(v, MutableSequence) else dict(v) if isinstance(v, Mapping) else v
    return {n: plain(getattr(t, n, "<missing>")) for n in names.split()}


@pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")  # a callback that failed
@pytest.mark.parametrize("cls", ["KivReportElement", "XRef"])  # XRef lays out its field "file"
@pytest.mark.parametrize("names, change", HOSTILE_CHANGES.values(), ids=HOSTILE_CHANGES.keys())
def test_callbacks_that_change_what_is_being_changed(names, change, cls):
    from tavrin.kivreport.infra import XRef
    plain = types.SimpleNamespace()
    expected = _outcome(lambda: change(plain)), _state(plain, names)
    e = {"KivReportElement": KivReportElement, "XRef": XRef}[cls]()
    assert (_outcome(lambda: change(e)), _state(e, names)) == expected
