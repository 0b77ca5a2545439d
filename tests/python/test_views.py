"""The views of list and dictionary fields behave as the interpreter's list and dictionary do: every
operation of a mutable sequence or mapping, run on a view and on a plain list or dictionary side by
side, gives the same result, the same error and the same contents; and each field has one view for as
long as its container lives."""
import collections.abc
import copy
import datetime
import gc
import pickle

import pytest
from hypothesis import HealthCheck, Phase, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

from tavrin.kivreport.testscript.testsegment import TestSegment as Section

values = st.one_of(st.integers(-3, 3), st.text("ab", max_size=2), st.none())
lists_of_values = st.lists(values, max_size=4)
indices = st.integers(-6, 6)
slices = st.builds(slice, st.none() | indices, st.none() | indices, st.none() | st.sampled_from([-2, -1, 1, 2]))
keys = st.sampled_from(["a", "b", "c", "d"])


def outcome(f):
    """What calling `f` gives: its result, or the type and text of its error."""
    try:
        r = f()
    except Exception as e:  # every error is part of the behaviour compared
        return ("raised", type(e), str(e))
    if isinstance(r, collections.abc.KeysView | collections.abc.ValuesView | collections.abc.ItemsView):
        r = list(r)
    return ("returned", r)


class ListMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.view = Section().kivhandlers
        self.plain = []

    def same(self, op):
        got, want = outcome(lambda: op(self.view)), outcome(lambda: op(self.plain))
        if got[0] == "returned" and got[1] is self.view:
            got = ("returned", self.plain)  # `+=` and `*=` give back the list they changed
        assert got == want

    @rule(x=values)
    def append(self, x):
        self.same(lambda l: l.append(x))

    @rule(xs=lists_of_values)
    def extend(self, xs):
        self.same(lambda l: l.extend(xs))

    @rule(i=indices, x=values)
    def insert(self, i, x):
        self.same(lambda l: l.insert(i, x))

    @rule(i=indices)
    def pop(self, i):
        self.same(lambda l: l.pop(i))

    @rule(x=values)
    def remove(self, x):
        self.same(lambda l: l.remove(x))

    @rule(x=values, start=indices, stop=indices)
    def index(self, x, start, stop):
        self.same(lambda l: l.index(x, start, stop))

    @rule(x=values)
    def count_and_contains(self, x):
        self.same(lambda l: (l.count(x), x in l))

    @rule(i=indices, x=values)
    def set_item(self, i, x):
        def op(l):
            l[i] = x
        self.same(op)

    @rule(i=indices)
    def del_item(self, i):
        def op(l):
            del l[i]
        self.same(op)

    @rule(s=slices)
    def get_slice(self, s):
        self.same(lambda l: l[s])

    @rule(s=slices, xs=lists_of_values)
    def set_slice(self, s, xs):
        def op(l):
            l[s] = xs
        self.same(op)

    @rule(s=slices)
    def del_slice(self, s):
        def op(l):
            del l[s]
        self.same(op)

    @rule(xs=lists_of_values)
    def iadd(self, xs):
        def op(l):
            l += xs
            return l
        self.same(op)

    @rule(n=st.integers(-1, 2))
    def imul(self, n):
        def op(l):
            l *= n
            return l
        self.same(op)

    @rule()
    def reverse(self):
        self.same(lambda l: l.reverse())

    @rule(reverse=st.booleans())
    def sort(self, reverse):
        self.same(lambda l: l.sort(key=repr, reverse=reverse))

    @rule(other=lists_of_values)
    def compare(self, other):
        self.same(lambda l: (l == other, l != other, l < other, l <= other, l > other, l >= other,
                             l + other, other + l, l * 2))

    @rule()
    def clear_sometimes(self):
        if len(self.plain) > 8:
            self.same(lambda l: l.clear())

    @invariant()
    def contents(self):
        assert list(self.view) == self.plain
        assert list(reversed(self.view)) == list(reversed(self.plain))
        assert len(self.view) == len(self.plain)
        assert repr(self.view) == repr(self.plain)


class DictMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.view = Section().extra
        self.plain = {}

    def same(self, op):
        got, want = outcome(lambda: op(self.view)), outcome(lambda: op(self.plain))
        if got[0] == "returned" and got[1] is self.view:
            got = ("returned", self.plain)
        assert got == want

    @rule(k=keys, x=values)
    def set_item(self, k, x):
        def op(d):
            d[k] = x
        self.same(op)

    @rule(k=keys)
    def del_item(self, k):
        def op(d):
            del d[k]
        self.same(op)

    @rule(k=keys)
    def get(self, k):
        self.same(lambda d: (d.get(k), d.get(k, 5), k in d))

    @rule(k=keys)
    def get_item(self, k):
        self.same(lambda d: d[k])

    @rule(k=keys)
    def pop(self, k):
        self.same(lambda d: d.pop(k))

    @rule(k=keys, x=values)
    def pop_default(self, k, x):
        self.same(lambda d: d.pop(k, x))

    @rule()
    def popitem(self):
        self.same(lambda d: d.popitem())

    @rule(k=keys, x=values)
    def setdefault(self, k, x):
        self.same(lambda d: d.setdefault(k, x))

    @rule(other=st.dictionaries(keys, values, max_size=3), kw=st.dictionaries(keys, values, max_size=2))
    def update(self, other, kw):
        self.same(lambda d: d.update(other, **kw))

    @rule(pairs=st.lists(st.tuples(keys, values), max_size=3))
    def update_with_pairs(self, pairs):
        self.same(lambda d: d.update(pairs))

    @rule(other=st.dictionaries(keys, values, max_size=3))
    def union(self, other):
        self.same(lambda d: (d | other, other | d, d == other, d != other))

    @rule(other=st.dictionaries(keys, values, max_size=3))
    def in_place_union(self, other):
        def op(d):
            d |= other
            return d
        self.same(op)

    @rule()
    def clear_sometimes(self):
        if len(self.plain) > 3:
            self.same(lambda d: d.clear())

    @invariant()
    def contents(self):
        assert dict(self.view) == self.plain
        assert list(self.view) == list(self.plain)
        assert list(self.view.items()) == list(self.plain.items())
        assert list(self.view.values()) == list(self.plain.values())
        assert list(reversed(self.view)) == list(reversed(self.plain))
        assert repr(self.view) == repr(self.plain)


# No explain phase: it traces the interpreter, which keeps the run's objects past nanobind's leak
# check at exit.
EXAMPLES = settings(max_examples=150, stateful_step_count=25, deadline=None,
                    phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink],
                    suppress_health_check=[HealthCheck.too_slow])
TestListView = ListMachine.TestCase
TestListView.settings = EXAMPLES
TestDictView = DictMachine.TestCase
TestDictView.settings = EXAMPLES


def grow_while_iterating(container):
    seen = []
    for x in container:
        seen.append(x)
        if len(seen) < 3:
            container.append(len(seen))
    return seen


@pytest.mark.parametrize("make", [list, lambda: Section().kivhandlers], ids=["list", "view"])
def test_a_list_iterated_while_it_grows_yields_what_it_holds_at_each_step(make):
    items = make()
    items.extend(["x"])
    assert grow_while_iterating(items) == ["x", 1, 2]


@pytest.mark.parametrize("make", [dict, lambda: Section().extra], ids=["dict", "view"])
def test_a_dictionary_changed_in_size_while_iterated_fails_as_the_interpreters_does(make):
    d = make()
    d.update(a=1, b=2)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        for k in d:
            d[k + "!"] = 0
    it = iter(d.keys())
    next(it)
    del d["a"]
    with pytest.raises(RuntimeError, match="changed size"):
        next(it)


def test_a_list_changed_by_a_sort_key_gets_its_sorted_items_back_and_the_sort_fails():
    for items in ([3, 1, 2], Section().kivhandlers):
        items[:] = [3, 1, 2]

        def key(x):
            items.append(9)
            return x

        with pytest.raises(ValueError, match="list modified during sort"):
            items.sort(key=key)
        assert list(items) == [1, 2, 3]


def test_a_field_has_one_view_for_as_long_as_its_container_lives():
    s = Section()
    assert s.extra is s.extra and s.kivhandlers is s.kivhandlers
    view = s.extra
    s.other = view
    assert s.other is view
    view["k"] = 1
    del s
    gc.collect()
    assert dict(view) == {"k": 1}  # the view is the container: it outlives the element it came from


def test_views_compare_with_views_by_what_they_hold():
    a, b = Section(), Section()
    a.d, b.d = {"k": [1, {"n": 2}]}, {"k": [1, {"n": 2}]}
    a.l, b.l = [1, {"n": 2}], [1, {"n": 2}]
    assert (a.d == b.d, a.d != b.d, a.l == b.l, a.l != b.l) == (True, False, True, False)
    b.d["k"][1]["n"] = b.l[1]["n"] = 3
    assert (a.d == b.d, a.d != b.d, a.l == b.l, a.l != b.l) == (False, True, False, True)


@pytest.mark.parametrize("view, abc", [
    (lambda: Section().kivhandlers, collections.abc.MutableSequence),
    (lambda: Section().extra, collections.abc.MutableMapping),
])
def test_views_are_registered_as_the_abstract_classes_they_implement(view, abc):
    v = view()
    assert isinstance(v, abc)
    missing = [m for m in abc.__abstractmethods__ | {"__iter__", "__reversed__", "__contains__"} if not hasattr(v, m)]
    assert missing == []


# --- under hostile callbacks and failures: the same outcome and contents as a list or dictionary ---

class Hostile:
    """An item whose comparison and text form run `act` once, the first time either is asked: the
    act changes the container the item sits in, in the middle of the operation."""

    def __init__(self, value, act=None):
        self.value, self.act = value, act

    def fire(self):
        act, self.act = self.act, None
        if act:
            act()

    def __eq__(self, other):
        self.fire()
        return self.value == getattr(other, "value", other)

    def __lt__(self, other):
        self.fire()
        return self.value < getattr(other, "value", other)

    __hash__ = None

    def __repr__(self):
        self.fire()
        return f"H{self.value}"


class Index:
    """A slice bound or an index whose `__index__` runs `act` first."""

    def __init__(self, value, act):
        self.value, self.act = value, act

    def __index__(self):
        self.act()
        return self.value


def set_slice(c, s, xs):
    c[s] = xs


def del_slice(c, s):
    del c[s]


def appending(c, *xs):
    for x in xs:
        c.append(x)
        yield x


def once(act):
    done = []
    return lambda: done or (done.append(1), act())


# name: (contents, the operation on container c; the operation makes its hostile callbacks around c)
LIST_CASES = {
    "== with a clearing __eq__": ([1, 2], lambda c: c == [Hostile(1, c.clear), Hostile(2)]),
    "< with a clearing __eq__": ([1, 2], lambda c: c < [Hostile(1, c.clear), Hostile(3)]),
    "> with a clearing __eq__ on the left": ([Hostile(1), 2], lambda c: (c.__setitem__(0, Hostile(1, c.clear)),
                                                                     c > [1, 3])[1]),
    "extend(generator) that appends": (["a"], lambda c: c.extend(appending(c, "x", "y"))),
    "+= generator that appends": (["a"], lambda c: c.__iadd__(appending(c, "x")) and None),
    "extend(itself)": (["a", "b"], lambda c: c.extend(c)),
    "sort key that empties the list": ([3, 1, 2], lambda c: c.sort(key=lambda x: c.clear() or x)),
    "sort key that appends, then empties": ([3, 1, 2], lambda c: c.sort(
        key=lambda x: (once(lambda: (c.append(9), c.clear()))(), x)[1])),
    "sort key that deletes every item it put": ([3, 1, 2], lambda c: c.sort(
        key=lambda x: (once(lambda: (c.extend([7, 8]), c.__delitem__(slice(None))))(), x)[1])),
    "sort key that fails": ([3, 1, 2], lambda c: c.sort(key=lambda x: 1 / (x - 1))),
    "slice assignment whose bound shrinks the list": ([0, 1, 2, 3, 4, 5], lambda c: set_slice(
        c, slice(Index(1, lambda: c.__delitem__(slice(2, None))), 6), ["x"])),
    "slice assignment whose bound empties the list": ([0, 1, 2, 3], lambda c: set_slice(
        c, slice(Index(3, c.clear), 4), ["x", "y"])),
    "extended slice assignment whose bound shrinks the list": ([0, 1, 2, 3, 4, 5], lambda c: set_slice(
        c, slice(0, 6, Index(2, lambda: c.__delitem__(slice(2, None)))), ["x"])),
    "extended slice assignment whose bound empties the list": ([0, 1, 2, 3, 4, 5], lambda c: set_slice(
        c, slice(Index(4, c.clear), None, 2), ["x"])),
    # Long lists: a deletion marks the positions it removes in a bit per item.
    "slice deletion whose bound shrinks the list": (list(range(300)), lambda c: del_slice(
        c, slice(1, Index(300, lambda: c.__delitem__(slice(2, None)))))),
    "extended slice deletion whose bound shrinks the list": (list(range(300)), lambda c: del_slice(
        c, slice(Index(0, lambda: c.__delitem__(slice(1, None))), 300, 2))),
    "extended slice deletion whose bound empties the list": (list(range(300)), lambda c: del_slice(
        c, slice(Index(299, c.clear), None, -2))),
    "slice read whose bound grows the list": ([1, "a", 3], lambda c: c[
        Index(3, lambda: c.extend(range(12))):None:-3]),
    "slice read whose bound empties the list": ([0, 1, 2, 3], lambda c: c[Index(1, c.clear):]),
    # An index is read through `__index__` before the length, and its error is the operation's.
    "[] whose index empties the list": ([0, 1, 2], lambda c: c[Index(1, c.clear)]),
    "[] whose index grows the list": ([0], lambda c: c[Index(3, lambda: c.extend("abc"))]),
    "[]= whose index fails": ([0, 1, 2], lambda c: c.__setitem__(Index(2, lambda: 1 / 0), "x")),
    "[]= whose index grows the list": ([0], lambda c: c.__setitem__(Index(2, lambda: c.extend("ab")), "x")),
    "del [] whose index shrinks the list": ([0, 1, 2], lambda c: c.__delitem__(Index(2, c.pop))),
    "insert whose index grows the list": ([0], lambda c: c.insert(Index(-1, lambda: c.extend("ab")), "x")),
    "pop whose index empties the list": ([0, 1], lambda c: c.pop(Index(0, c.clear))),
    "pop whose index grows the list": ([], lambda c: c.pop(Index(1, lambda: c.extend("ab")))),
    "index whose bounds fail": ([0, 1, 2], lambda c: c.index(2, Index(0, lambda: 1 / 0))),
    "index whose bounds change the list": ([0, 1, 2], lambda c: c.index(
        "b", Index(-2, lambda: c.extend("ab")), Index(-1, c.reverse))),
    "[] too large for an index": ([0], lambda c: c[2**100]),
    "[]= too large for an index": ([0], lambda c: c.__setitem__(-2**100, 1)),
    "del [] too large for an index": ([0], lambda c: c.__delitem__(2**100)),
    "insert too large for an index": ([0], lambda c: c.insert(2**100, 1)),
    "pop too large for an index": ([0], lambda c: c.pop(-2**100)),
    "index with bounds beyond any index": ([0, 1], lambda c: c.index(1, -2**100, 2**100)),
    "[] of a text": ([0], lambda c: c["0"]),
    "del [] of a float": ([0], lambda c: c.__delitem__(0.0)),
    "insert at a float": ([0], lambda c: c.insert(0.0, 1)),
    "index from a text": ([0], lambda c: c.index(0, "0")),
    # `index` reads its bounds as a list's does, in order, each through `__index__`; None is no bound.
    "index up to None": ([0, 1], lambda c: c.index(1, 0, None)),
    "index from None": ([0, 1], lambda c: c.index(1, None)),
    "index from a bound that fails, up to None": ([0, 1], lambda c: c.index(1, Index(0, lambda: 1 / 0), None)),
    "index from a bound that empties the list, up to None": ([0, 1], lambda c: c.index(1, Index(0, c.clear), None)),
    "index from a bound that grows the list, up to a text": ([0], lambda c: c.index(
        "a", Index(0, lambda: c.extend("ab")), "x")),
    "index up to a bound that fails": ([0, 1], lambda c: c.index(1, 0, Index(2, lambda: 1 / 0))),
    "index with no value": ([0], lambda c: c.index()),
    "index with a fourth argument": ([0], lambda c: c.index(0, 0, 1, 2)),
    "index with its bounds named": ([0], lambda c: c.index(0, start=0)),
    "index with its value named": ([0], lambda c: c.index(value=0)),
    "* whose count fails": ([0], lambda c: c * Index(2, lambda: 1 / 0)),
    "* whose count grows the list": ([0], lambda c: Index(2, lambda: c.append(1)) * c),
    "*= whose count grows the list": ([0], lambda c: c.__imul__(Index(2, lambda: c.append(1))) and None),
    "* too large for an index": ([0], lambda c: c * 2**100),
    "*= too large for an index": ([0], lambda c: c.__imul__(2**100) and None),
    "*= an impossible count": ([1, 2], lambda c: c.__imul__(2**62) and None),
    "*= an impossible count, empty": ([], lambda c: c.__imul__(2**62) and None),
}

DICT_CASES = {
    "repr whose value's repr pops a later key": ({"a": 1, "b": 2, "c": 3}, lambda d: (
        d.__setitem__("a", Hostile(1, lambda: d.pop("b"))), repr(d))[1]),
    "repr whose value's repr pops an earlier key": ({"a": 1, "b": 2, "c": 3}, lambda d: (
        d.__setitem__("b", Hostile(2, lambda: d.pop("a"))), repr(d))[1]),
    "repr whose value's repr pops its own key": ({"a": 1, "b": 2, "c": 3}, lambda d: (
        d.__setitem__("b", Hostile(2, lambda: d.pop("b"))), repr(d))[1]),
    "repr whose value's repr clears": ({"a": 1, "b": 2}, lambda d: (
        d.__setitem__("a", Hostile(1, d.clear)), repr(d))[1]),
    "== with a clearing __eq__": ({"a": 1, "b": 2}, lambda d: (
        d.__setitem__("a", Hostile(1, d.clear)), d == {"a": 1, "b": 3})[1]),
    "== with a __eq__ that pops the other key": ({"a": 1, "b": 2}, lambda d: (
        d.__setitem__("a", Hostile(1, lambda: d.pop("b"))), d == {"a": 1, "b": 3})[1]),
}


def plain(x):
    return getattr(x, "value", x)


def run_side_by_side(make, contents, op):
    results = []
    for c in (type(contents)(), make()):
        c.update(contents) if isinstance(contents, dict) else c.extend(contents)
        got = outcome(lambda: op(c))
        state = {k: plain(v) for k, v in c.items()} if isinstance(contents, dict) else [plain(x) for x in c]
        results.append((got, state))
    return results


@pytest.mark.parametrize("name", LIST_CASES)
def test_a_list_view_changed_by_a_callback_answers_as_a_list(name):
    contents, op = LIST_CASES[name]
    want, got = run_side_by_side(lambda: Section().kivhandlers, contents, op)
    assert got == want


@pytest.mark.parametrize("name", DICT_CASES)
def test_a_dictionary_view_changed_by_a_callback_answers_as_a_dictionary(name):
    contents, op = DICT_CASES[name]
    want, got = run_side_by_side(lambda: Section().extra, contents, op)
    assert got == want


class Changing(datetime.tzinfo):
    """A fixed offset that refuses to answer once `broken` is set."""
    broken = False

    def utcoffset(self, dt):
        if Changing.broken:
            raise RuntimeError("no offset now")
        return datetime.timedelta(hours=1)


def test_a_sort_never_loses_an_item_that_would_not_convert_again():
    items = Section().kivhandlers
    stamps = [datetime.datetime(2020, 1, d, tzinfo=Changing()) for d in (3, 1, 2)]
    items.extend(stamps)
    Changing.broken = True
    try:
        items.sort(key=lambda x: x.day)
        assert [x.day for x in items] == [1, 2, 3]
        assert all(any(x is s for s in stamps) for x in items)  # the very objects
    finally:
        Changing.broken = False


@pytest.mark.parametrize("make, contents", [
    (lambda: Section().kivhandlers, [1, "a", [2, {"b": None}]]),
    (lambda: Section().extra, {"a": 1, "b": [2, {"c": "d"}]}),
], ids=["list", "dict"])
def test_a_view_copies_and_pickles_as_the_list_or_dictionary_it_shows(make, contents):
    view = make()
    view.update(contents) if isinstance(contents, dict) else view.extend(contents)
    for copied in (copy.copy(view), copy.deepcopy(view), pickle.loads(pickle.dumps(view))):
        assert type(copied) is type(contents) and copied == contents
    shallow, deep = copy.copy(view), copy.deepcopy(view)
    inner = 2 if isinstance(contents, list) else "b"
    assert shallow[inner] is view[inner] and deep[inner] is not view[inner]
    with pytest.raises(TypeError, match="unhashable"):
        hash(view)


def test_a_view_that_holds_itself_deep_copies_as_a_list_that_holds_itself():
    items = Section().kivhandlers
    items.extend([1, items])
    copied = copy.deepcopy(items)
    assert type(copied) is list and copied[0] == 1 and copied[1] is copied


def test_a_view_is_no_list_or_dict_and_its_copies_are_plain_as_the_readme_says():
    import json
    section = Section()
    section.extra = {"a": [1, {"k": 2}]}
    view = section.extra
    assert isinstance(view, collections.abc.MutableMapping) and not isinstance(view, dict)
    assert isinstance(view["a"], collections.abc.MutableSequence) and not isinstance(view["a"], list)
    with pytest.raises(TypeError, match="not JSON serializable"):
        json.dumps(view)
    for shallow in (dict(view), view.copy(), copy.copy(view)):
        assert type(shallow) is dict and type(shallow["a"]) is type(view["a"])  # the nested ones are still views
    for shallow in (list(view["a"]), view["a"].copy(), copy.copy(view["a"])):
        assert type(shallow) is list and type(shallow[1]) is type(view)
    for deep in (copy.deepcopy(view), pickle.loads(pickle.dumps(view))):
        assert type(deep) is dict and type(deep["a"]) is list and type(deep["a"][1]) is dict
        assert json.loads(json.dumps(deep)) == {"a": [1, {"k": 2}]}
