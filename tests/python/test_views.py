"""The views of list and dictionary fields behave as the interpreter's list and dictionary do: every
operation of a mutable sequence or mapping, run on a view and on a plain list or dictionary side by
side, gives the same result, the same error and the same contents; and each field has one view for as
long as its container lives."""
import collections.abc
import gc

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


@pytest.mark.parametrize("view, abc", [
    (lambda: Section().kivhandlers, collections.abc.MutableSequence),
    (lambda: Section().extra, collections.abc.MutableMapping),
])
def test_views_are_registered_as_the_abstract_classes_they_implement(view, abc):
    v = view()
    assert isinstance(v, abc)
    missing = [m for m in abc.__abstractmethods__ | {"__iter__", "__reversed__", "__contains__"} if not hasattr(v, m)]
    assert missing == []
