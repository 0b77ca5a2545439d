"""Look-ups by id of the holders of test-script elements: past a few items they go through an index,
which must answer exactly as a scan of the list would after any change made in place."""
import gc

import pytest

from elementxml import not_collected
from kivcalls import SUITE, req
from tavrin.kivreport import LoggingMode
from tavrin.kivreport.infra import LogFile
from tavrin.kivreport.initinfo.id import Id
from tavrin.kivreport.testscript import TestScript
from tavrin.kivreport.testscript.commonsubsegment import CommonSubSegment
from tavrin.kivreport.testscript.testoutcome import TestOutcome
from tavrin.kivreport.testscript.testsegment import TestSegment
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

not_collected(TestScript, TestOutcome, TestSegment)

N = 20  # past the length that is searched item by item


def css_id(c):
    attrs = c.id.attrs if hasattr(c, "id") and c.id is not None else None
    return attrs.get("name") if attrs is not None else None


# holder kind: (make the holder with N items, the list, the look-up, the id as the look-up reads it)
KINDS = {
    "common subsections": (
        lambda n=N: _filled(TestSegment("commonSetup"), lambda h, i: h.add_commonsubsegment(name=f"c{i}"), n),
        lambda h: h.commonsubsegments, lambda h, x: h.get_commonsubsegment(x), css_id),
    "subtests": (
        lambda n=N: _filled(TestOutcome("tc"), lambda h, i: h.add_subtest(subtcid=f"c{i}"), n),
        lambda h: h.subtests, lambda h, x: h.get_subtest(x), lambda e: getattr(e, "subtcid", None)),
    "sections": (
        lambda n=N: _filled(TestOutcome("tc"), lambda h, i: h.add_testsegment(sectionid=f"c{i}"), n),
        lambda h: h.sections, lambda h, x: h.get_testsegment(x), lambda e: getattr(e, "sectionid", None)),
    "test cases": (
        lambda n=N: _filled(TestScript("/l.log", LoggingMode.SingleFile),
                            lambda h, i: h.add_testcase(tcid=f"c{i}"), n),
        lambda h: h.testcases, lambda h, x: h.get_testcase(x), lambda e: getattr(e, "tcid", None)),
    "steps": (
        lambda n=N: _filled(TestSegment(), lambda h, i: h.add_teststage(id=f"c{i}", name="n"), n),
        lambda h: h.teststages, lambda h, x: h.get_teststage(x), lambda e: getattr(e, "id", None)),
    "steps of a common subsection": (
        lambda n=N: _filled(CommonSubSegment(), lambda h, i: h.add_teststage(id=f"c{i}", name="n"), n),
        lambda h: h.teststages, lambda h, x: h.get_teststage(x), lambda e: getattr(e, "id", None)),
    # A step keeps its index apart from its own fields, made on first need at the first level and
    # beside its depth below it.
    "steps of a step": (
        lambda n=N: _filled(TestSegment().add_teststage(id="p", name="n"),
                            lambda h, i: h.add_teststage(id=f"c{i}", name="n"), n),
        lambda h: h.teststages, lambda h, x: h.get_teststage(x), lambda e: getattr(e, "id", None)),
    "steps of a nested step": (
        lambda n=N: _filled(TestSegment().add_teststage(id="p", name="n").add_teststage(id="q", name="n"),
                            lambda h, i: h.add_teststage(id=f"c{i}", name="n"), n),
        lambda h: h.teststages, lambda h, x: h.get_teststage(x), lambda e: getattr(e, "id", None)),
}


def _filled(holder, add, n):
    for i in range(n):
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


# The ways an item can lose its id and get one again; a step's id cannot be removed.
LOST_IDS = {
    "subtests": {"field": (lambda e: delattr(e, "subtcid"), lambda e: setattr(e, "subtcid", "again"))},
    "sections": {"field": (lambda e: delattr(e, "sectionid"), lambda e: setattr(e, "sectionid", "again"))},
    "test cases": {"field": (lambda e: delattr(e, "tcid"), lambda e: setattr(e, "tcid", "again"))},
    "common subsections": {
        "record": (lambda c: delattr(c, "id"), lambda c: setattr(c, "id", _id_named("again"))),
        "record's attrs": (lambda c: delattr(c.id, "attrs"), lambda c: setattr(c.id, "attrs", {"name": "again"})),
        "name entry": (lambda c: c.id.attrs.pop("name"), lambda c: c.id.attrs.__setitem__("name", "again")),
    },
}


# An item without an id leaves nothing for the index to read, so giving it one later must not pass
# unseen; at 16 items the holder searches, past it the index answers.
@pytest.mark.parametrize("n", [16, 17, N])
@pytest.mark.parametrize("kind, how", [(k, h) for k, hows in LOST_IDS.items() for h in hows])
def test_an_id_removed_and_given_again_is_found(kind, how, n):
    make, items, lookup, _ = KINDS[kind]
    holder = make(n)
    item = items(holder)[4]
    remove, give = LOST_IDS[kind][how]
    remove(item)
    assert_lookups_match_a_scan(kind, holder, ["again", "c4", "c0", f"c{n - 1}"])
    give(item)
    assert lookup(holder, "again") is item
    assert_lookups_match_a_scan(kind, holder, ["again", "c4", "c0", f"c{n - 1}"])


class Name(str):
    """An id that is a text of a class of its own."""


class Folded(str):
    """A text equal to any text that differs from it in case only."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


# Ids compare as the interpreter's `==` compares them, whatever their class: held by an item or
# asked for, a text subclass equal to the text is found; with an `__eq__` of its own, that decides.
@pytest.mark.parametrize("n", [16, N])
@pytest.mark.parametrize("held, asked", [
    (Name("x"), "x"),
    ("c7", Name("c7")),
    (Folded("x"), "X"),
    ("c7", Folded("C7")),
], ids=["held subclass", "asked subclass", "held own equality", "asked own equality"])
@pytest.mark.parametrize("kind", KINDS)
def test_ids_compare_as_the_interpreter_compares_them(kind, held, asked, n):
    make, items, lookup, _ = KINDS[kind]
    holder = make(n)
    item = items(holder)[7]
    set_id(kind, item, held)
    assert lookup(holder, asked) is item
    assert_lookups_match_a_scan(kind, holder, [asked, "c7", "c6", "c8", "x"])


def _in_a_test_case(r, script):
    r.start_testcase(req(tcid="tc", logfilepath="l"))
    return script.testcases[0]


def _in_a_common_section(r, script):
    r.start_commonsetup(req(logfilepath="l"))
    return script.get_testsegment("commonSetup")


# kind: (open the holder's context and give the holder, the start and stop requests, the id key)
STARTS = {
    "test cases": (lambda r, script: script, "testcase", "tcid"),
    "sections": (_in_a_test_case, "testsegment", "sectionid"),
    "subtests": (_in_a_test_case, "subtest", "subtcid"),
    "common subsections": (_in_a_common_section, "commonsubsegment", "name"),
}


# Through the server: a start whose id an item got again after it had lost it is a duplicate,
# which creates nothing, at 16 items as past them.
@pytest.mark.parametrize("n", [16, 17])
@pytest.mark.parametrize("kind", STARTS)
def test_a_start_with_an_id_given_again_creates_nothing(local, kind, n):
    local.start_testsuite(dict(SUITE))
    local.start_jobrun(req())
    local.start_testscript(req(logfilepath="l"))
    script = local._kivreport.testsuite.jobrun.testscripts[0]
    open_holder, what, key = STARTS[kind]
    holder = open_holder(local, script)
    start, stop = getattr(local, "start_" + what), getattr(local, "stop_" + what)
    local.set_mode({"mode": "lenient"})  # a duplicate is then refused without closing anything
    for i in range(n):
        start(req(**{key: f"c{i}"}, logfilepath="l"))
        stop(req())
    _, items, _, _ = KINDS[kind]
    remove, give = next(iter(LOST_IDS[kind].values()))
    remove(items(holder)[4])
    assert start(req(**{key: "c0"}, logfilepath="l")) is None  # a duplicate: the look-up runs
    give(items(holder)[4])
    assert start(req(**{key: "again"}, logfilepath="l")) is None
    assert len(items(holder)) == n


class Meddling(str):
    """An id whose first comparison removes the holder's first item, takes its own item's id away and
    looks up again, before it answers as a text does."""

    def __eq__(self, other):
        if self.meddle:
            kind, holder, item = self.meddle
            self.meddle = None
            _, items, lookup, _ = KINDS[kind]
            del items(holder)[0]
            set_id(kind, item, "gone")  # drops the last reference to this id but the comparison's
            lookup(holder, "c9")
        return str.__eq__(self, other)

    __hash__ = str.__hash__


# A comparison that changes the list, the item compared and the index under the look-up: the item
# that compared equal is the answer, as in the interpreter's walk of the list.
@pytest.mark.parametrize("n", [16, N])
@pytest.mark.parametrize("kind", KINDS)
def test_a_comparison_that_changes_the_list_under_the_lookup(kind, n):
    make, items, lookup, _ = KINDS[kind]
    holder = make(n)
    item = items(holder)[7]
    meddling = Meddling("x")
    meddling.meddle = (kind, holder, item)
    set_id(kind, item, meddling)
    del meddling
    lookup(holder, "c2")  # builds the index
    assert lookup(holder, "x") is item
    assert items(holder)[6] is item and lookup(holder, "gone") is item


class Dropping(str):
    """An id whose comparison that finds it equal first runs `Dropping.act` (once): code that lets go
    of the list searched, and so of the item compared, before the look-up answers."""
    act = None

    def __eq__(self, other):
        equal = str.__eq__(self, other)
        if equal is True and Dropping.act:
            act, Dropping.act = Dropping.act, None
            act()
            gc.collect()
        return equal

    __hash__ = str.__hash__


LIST_FIELDS = {"common subsections": "commonsubsegments", "subtests": "subtests", "sections": "sections",
               "test cases": "testcases"}


def _let_go(how, holder, kind):
    if how == "replace the list":
        return lambda: setattr(holder, LIST_FIELDS.get(kind, "teststages"), [])
    return lambda: KINDS[kind][1](holder).clear()


# A comparison that drops the list searched (replaces the holder's field, or empties the list) at the
# item that matches, with the id on either side: the answer is the item compared, as the interpreter's
# walk of the list answers it, and the answer holds it, since nothing else does any more (the
# sanitized run shows a use after free otherwise).
@pytest.mark.parametrize("n", [3, N], ids=["scan", "index"])
@pytest.mark.parametrize("side", ["held id", "asked id"])
@pytest.mark.parametrize("how", ["replace the list", "empty the list"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_comparison_that_lets_go_of_the_list_answers_the_item_compared(kind, how, side, n):
    make, items, lookup, id_of = KINDS[kind]
    holder = make(n)
    if side == "held id":
        set_id(kind, items(holder)[n - 1], Dropping("x"))
        asked, expected = "x", "x"
    else:
        asked, expected = Dropping(f"c{n - 1}"), f"c{n - 1}"
    Dropping.act = _let_go(how, holder, kind)
    found = lookup(holder, asked)
    assert Dropping.act is None
    assert len(items(holder)) == 0
    gc.collect()
    assert found is not None and id_of(found) == expected
    assert repr(found)


# The test script's subtest look-up walks its test cases and asks each: a comparison that drops the
# test cases, or the one being asked, leaves the walk and its answer whole.
@pytest.mark.parametrize("side", ["held id", "asked id"])
@pytest.mark.parametrize("how", ["replace the list", "empty the list"])
def test_the_scripts_subtest_lookup_when_a_comparison_lets_go_of_the_test_cases(how, side):
    script = TestScript("/l.log", LoggingMode.SingleFile)
    for i in range(3):
        tc = script.add_testcase(tcid=f"t{i}")
        for j in range(3):
            tc.add_subtest(subtcid=f"s{i}{j}")
    del tc
    if side == "held id":
        script.testcases[1].subtests[2].subtcid = Dropping("x")
        asked, expected = "x", "x"
    else:
        asked, expected = Dropping("s12"), "s12"
    Dropping.act = _let_go(how, script, "test cases")
    found = script.get_subtest(asked)
    assert Dropping.act is None and script.testcases == []
    gc.collect()
    assert found is not None and found.subtcid == expected
    assert repr(found)


# Through the server: a start whose id compares equal to an existing one, with a comparison that drops
# the holder's list on the way, is a duplicate and updates the item compared; nothing is added.
@pytest.mark.parametrize("n", [3, 17], ids=["scan", "index"])
@pytest.mark.parametrize("kind", list(STARTS) + ["steps"])
def test_a_start_whose_lookup_lets_go_of_the_list(local, kind, n):
    local.start_testsuite(dict(SUITE))
    local.start_jobrun(req())
    local.start_testscript(req(logfilepath="l"))
    script = local._kivreport.testsuite.jobrun.testscripts[0]
    if kind == "steps":
        local.start_testcase(req(tcid="tc", logfilepath="l"))
        local.start_testsegment(req(sectionid="s", logfilepath="l"))
        holder, what, key = script.testcases[0].sections[0], "teststage", "id"
        extra = dict(index="0", name="n", continue_=True)
    else:
        open_holder, what, key = STARTS[kind]
        holder, extra = open_holder(local, script), {}
    start, stop = getattr(local, "start_" + what), getattr(local, "stop_" + what)
    local.set_mode({"mode": "lenient"})
    for i in range(n):
        start(req(**{key: f"c{i}"}, logfilepath="l", **extra))
        stop(req())
    items = KINDS[kind][1]
    Dropping.act = _let_go("replace the list", holder, kind)
    assert start(req(**{key: Dropping(f"c{n - 1}")}, logfilepath="l", **extra)) is None
    assert Dropping.act is None and len(items(holder)) == 0


# A text of a class that keeps the text's comparison is indexed by its text; a class that takes a
# comparison of its own later is then compared as the interpreter compares it.
@pytest.mark.parametrize("kind", KINDS)
def test_a_text_class_whose_comparison_changes_after_the_index_was_built(kind):
    class Late(str):
        pass

    make, items, lookup, _ = KINDS[kind]
    holder = make()
    item = items(holder)[6]
    set_id(kind, item, Late("x"))
    ids = ["x", "c3", "zzz", "c12"]
    assert_lookups_match_a_scan(kind, holder, ids)  # builds the index
    assert lookup(holder, Late("c3")) is items(holder)[3]
    Late.__eq__ = lambda self, other: True
    Late.__hash__ = str.__hash__
    assert lookup(holder, "zzz") is item
    assert_lookups_match_a_scan(kind, holder, ids)
    del Late.__eq__
    assert lookup(holder, "zzz") is None
    assert_lookups_match_a_scan(kind, holder, ids)


class Folded(str):
    """A text equal to any text that differs from it in case only."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


# The test script's common sections are found by a name that the interpreter finds equal to theirs,
# as the other holders find their items, and made from one.
@pytest.mark.parametrize("asked", [Name("commonVerify"), Folded("COMMONVERIFY")], ids=["subclass", "own equality"])
def test_common_sections_are_found_as_the_other_holders_find_their_items(asked):
    script = TestScript("/l.log", LoggingMode.SingleFile)
    section = script.add_testsegment(sectionid="commonVerify")
    assert script.get_testsegment(asked) is section
    assert script.get_testsegment(Name("commonSetup")) is None
    other = TestScript("/l.log", LoggingMode.SingleFile)
    made = other.add_testsegment(sectionid=asked)
    assert made is not None and other.commonVerify == [made] and other.get_testsegment("commonVerify") is made
    assert made.get_tag() == "commonVerify"


# Through the server, a common section started with a text of a class of its own is that common
# section, and its own stop ends it.
def test_a_common_section_started_with_a_text_subclass(local):
    local.start_testsuite(dict(SUITE))
    local.start_jobrun(req())
    local.start_testscript(req(logfilepath="l"))
    script = local._kivreport.testsuite.jobrun.testscripts[0]
    local.start_testsegment(req(sectionid=Name("commonCleanup"), logfilepath="l"))
    section = script.get_testsegment("commonCleanup")
    assert section is not None and script.commonCleanup == [section] and script.commonSetup == []
    local.stop_commoncleanup(req())
    assert section.isstopped()


# An element whose class answers its parent with an element that nothing else holds: the walks up
# the parents hold what they are given (the sanitized run shows a use after free otherwise).
def _fresh_script(self):
    return TestScript("/l.log", LoggingMode.FilePerTestcase)


@pytest.mark.parametrize("base", [KivReportElement, LogFile], ids=["element", "log file"])
def test_a_parent_that_only_the_answer_holds(base):
    child = type("Child", (base,), {"get_parent": _fresh_script})()
    for _ in range(3):
        assert child.get_logging_mode() == LoggingMode.FilePerTestcase


class Counted(str):
    """An id that notes each comparison it makes in `log`, and whose first one runs `act`; with
    `fails`, its comparisons raise ValueError."""

    def __new__(cls, text, log, act=None, fails=False):
        self = super().__new__(cls, text)
        self.log, self.act, self.fails = log, act, fails
        return self

    def __eq__(self, other):
        self.log.append(str(self))
        act, self.act = self.act, None
        if act:
            act()
        if self.fails:
            raise ValueError(f"cannot compare {str(self)!r}")
        return str.__eq__(self, other)

    __hash__ = str.__hash__


# What the ids at positions 2 and 5 are made of (and what the first one does when first compared):
# the look-up must answer as a scan does, comparing each item once, its errors raised.
HOSTILE_IDS = {
    "a failing comparison": lambda log, drop: [Counted("a", log), Counted("b", log, fails=True)],
    "a comparison that removes an earlier item": lambda log, drop: [Counted("a", log, act=drop), Counted("b", log)],
    "a comparison that removes a later item and fails": lambda log, drop: [
        Counted("a", log, act=lambda: drop(-1)), Counted("b", log, fails=True)],
}


def run_a_scan(items, id_of, x):
    return next((e for e in items if id_of(e) == x), None)


@pytest.mark.parametrize("n", [8, N], ids=["scan", "index"])
@pytest.mark.parametrize("how", HOSTILE_IDS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_lookup_compares_each_item_once_and_raises_what_a_comparison_raises(kind, how, n):
    make, items, lookup, id_of = KINDS[kind]
    runs = []
    for search in (lambda h, x: run_a_scan(items(h), id_of, x), lookup):
        holder, log = make(n), []
        lookup(holder, "c0")  # an index, when there is one, is built before the ids change
        for pos, new in zip((2, 5), HOSTILE_IDS[how](log, lambda i=0: items(holder).pop(i))):
            set_id(kind, items(holder)[pos], new)
        try:
            found = str(id_of(search(holder, f"c{n - 1}")))
        except ValueError as e:
            found = str(e)
        runs.append((found, log, [str(id_of(e)) for e in items(holder)]))
    assert runs[1] == runs[0]
