"""Look-ups by id of the holders of test-script elements: past a few items they go through an index,
which must answer exactly as a scan of the list would after any change made in place."""
import pytest

from elementxml import not_collected
from tavrin.kivreport import LoggingMode
from tavrin.kivreport.initinfo.id import Id
from tavrin.kivreport.testscript import TestScript
from tavrin.kivreport.testscript.commonsubsegment import CommonSubSegment
from tavrin.kivreport.testscript.testoutcome import TestOutcome
from tavrin.kivreport.testscript.testsegment import TestSegment

not_collected(TestScript, TestOutcome, TestSegment)

N = 20  # past the length that is searched item by item


def css_id(c):
    attrs = c.id.attrs if hasattr(c, "id") and c.id is not None else None
    return attrs.get("name") if attrs is not None else None


# holder kind: (make the holder with N items, the list, the look-up, the id as the look-up reads it)
KINDS = {
    "common subsections": (
        lambda: _filled(TestSegment("commonSetup"), lambda h, i: h.add_commonsubsegment(name=f"c{i}")),
        lambda h: h.commonsubsegments, lambda h, x: h.get_commonsubsegment(x), css_id),
    "subtests": (
        lambda: _filled(TestOutcome("tc"), lambda h, i: h.add_subtest(subtcid=f"c{i}")),
        lambda h: h.subtests, lambda h, x: h.get_subtest(x), lambda e: getattr(e, "subtcid", None)),
    "sections": (
        lambda: _filled(TestOutcome("tc"), lambda h, i: h.add_testsegment(sectionid=f"c{i}")),
        lambda h: h.sections, lambda h, x: h.get_testsegment(x), lambda e: getattr(e, "sectionid", None)),
    "test cases": (
        lambda: _filled(TestScript("/l.log", LoggingMode.SingleFile), lambda h, i: h.add_testcase(tcid=f"c{i}")),
        lambda h: h.testcases, lambda h, x: h.get_testcase(x), lambda e: getattr(e, "tcid", None)),
    "steps": (
        lambda: _filled(TestSegment(), lambda h, i: h.add_teststage(id=f"c{i}", name="n")),
        lambda h: h.teststages, lambda h, x: h.get_teststage(x), lambda e: getattr(e, "id", None)),
    # A step keeps its index apart from its own fields, made on first need at the first level and
    # beside its depth below it.
    "steps of a step": (
        lambda: _filled(TestSegment().add_teststage(id="p", name="n"),
                        lambda h, i: h.add_teststage(id=f"c{i}", name="n")),
        lambda h: h.teststages, lambda h, x: h.get_teststage(x), lambda e: getattr(e, "id", None)),
    "steps of a nested step": (
        lambda: _filled(TestSegment().add_teststage(id="p", name="n").add_teststage(id="q", name="n"),
                        lambda h, i: h.add_teststage(id=f"c{i}", name="n")),
        lambda h: h.teststages, lambda h, x: h.get_teststage(x), lambda e: getattr(e, "id", None)),
}


def _filled(holder, add):
    for i in range(N):
        add(holder, i)
    return holder


def assert_lookups_match_a_scan(kind, holder, ids):
    """Looks each id up, in the order given: a look-up that meets a stale entry could repair the
    index for the ones after it, so the new ids go first and the others from the back."""
    _, items, lookup, id_of = KINDS[kind]
    for x in ids:
        expected = next((e for e in items(holder) if id_of(e) == x), None)
        assert lookup(holder, x) is expected, x


def set_id(kind, item, value):
    kind = "steps" if kind.startswith("steps") else kind
    if kind == "common subsections":
        item.id.attrs["name"] = value
    else:
        setattr(item, {"subtests": "subtcid", "sections": "sectionid", "test cases": "tcid", "steps": "id"}[kind], value)


def fresh(kind, holder, value):
    """A new item of the holder's kind with id `value`, not added through the holder."""
    kind = "steps" if kind.startswith("steps") else kind
    item = {"common subsections": CommonSubSegment, "subtests": lambda: holder.subtests[0].__class__(value),
            "sections": lambda: TestSegment(value), "test cases": lambda: TestOutcome(value),
            "steps": lambda: holder.teststages[0].__class__()}[kind]()
    if kind in ("common subsections", "steps", "sections"):
        set_id(kind, item, value)
    return item


# Changes made in place, each after the index was built; the look-ups then see them all.
CHANGES = {
    "rename the 4th": lambda k, h, items: set_id(k, items(h)[3], "new"),
    "rename the 4th to the 12th's id": lambda k, h, items: set_id(k, items(h)[3], "c11"),
    "rename the last": lambda k, h, items: set_id(k, items(h)[-1], "new"),
    "rename back and forth": lambda k, h, items: (set_id(k, items(h)[5], "new"), set_id(k, items(h)[5], "c5")),
    "insert at the front": lambda k, h, items: items(h).insert(0, fresh(k, h, "new")),
    "replace the 8th": lambda k, h, items: items(h).__setitem__(7, fresh(k, h, "new")),
    "remove the 3rd and append": lambda k, h, items: (items(h).pop(2), items(h).append(fresh(k, h, "new"))),
    "delete the 1st": lambda k, h, items: items(h).__delitem__(0),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("kind", KINDS)
def test_lookups_follow_changes_made_in_place(kind, change):
    make, items, _, _ = KINDS[kind]
    holder = make()
    ids = ["new"] + [f"c{i}" for i in reversed(range(N))]
    assert_lookups_match_a_scan(kind, holder, ids)  # builds the index
    CHANGES[change](kind, holder, items)
    assert_lookups_match_a_scan(kind, holder, ids)


def _id_named(name):
    record = Id()
    record.set_args(name=name)
    return record


# The ways a common subsection's id record can change: through views, the record, or a new record.
RECORD_CHANGES = {
    "view": lambda c: c.id.attrs.__setitem__("name", "new"),
    "view update": lambda c: c.id.attrs.update({"name": "new"}),
    "view setdefault after a delete": lambda c: (c.id.attrs.pop("name"), c.id.attrs.setdefault("name", "new")),
    "record set_args": lambda c: c.id.set_args(name="new"),
    "new attrs": lambda c: setattr(c.id, "attrs", {"name": "new"}),
    "new record": lambda c: (setattr(c, "id", Id()), c.id.set_args(name="new")),
    "removed record": lambda c: delattr(c, "id"),
    "subsection set_args": lambda c: c.set_args(id={"name": "new"}),
    "equal new attrs, then changed": lambda c: (setattr(c.id, "attrs", {"name": "c4"}), c.id.attrs.__setitem__("name", "new")),
    "equal new record, then changed": lambda c: (setattr(c, "id", _id_named("c4")), c.id.attrs.__setitem__("name", "new")),
}


@pytest.mark.parametrize("change", RECORD_CHANGES)
def test_common_subsection_lookup_follows_its_id_record(change):
    holder = KINDS["common subsections"][0]()
    ids = ["new"] + [f"c{i}" for i in reversed(range(N))]
    kept = holder.commonsubsegments[9].id.attrs   # a view taken before the index was built
    assert_lookups_match_a_scan("common subsections", holder, ids)
    RECORD_CHANGES[change](holder.commonsubsegments[4])
    assert_lookups_match_a_scan("common subsections", holder, ids)
    kept["name"] = "later"
    assert_lookups_match_a_scan("common subsections", holder, ["later"] + ids)
