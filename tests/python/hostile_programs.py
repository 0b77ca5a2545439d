"""Random programs over the element classes whose Python callbacks change what the core is walking.

A program is Python text made from a seed alone (hashes fixed too), so a failing seed prints the same
program again and does the same. Every step is one call of a native operation, made through
`step(lambda: ...)`; its arguments or the fields it reads carry hostile objects: a `__del__`, `__eq__`,
`__hash__`, `__bool__`, `__str__`, `__repr__`, `__index__`, a property or a subclass override that
clears, replaces or extends the list or field being walked, deletes the element's field, drops the last
reference to an element, runs the same operation again or raises; values whose conversions fail (an
aware datetime whose zone raises once stored); requests whose mappings hold themselves. Around the
steps, a program may add the hostility of AMBIENT (named in its first line): dead rings for the
collector, an import hook, a logging handler, steps at exit, threads of a small stack.

Three families:

- `fields`: fields, list and dictionary views of one element. The same text runs on a `Plain` object
  (a namespace with plain lists and dicts) and must give the same outcome at every step and the same
  fields at the end (unless the program's hostility has no model).
- `holders`: the holders that look up by id, their `add_*`, `set_args`, `set_vantaextra`,
  `start_logfile`, `PlainList`, `JobRun.add_testscript`, reads of what the core made, text forms and
  XML of element trees whose names, ids and fields are hostile, deep and self-naming walks. No model: a
  step may raise any Python error but must not crash.
- `server`: a run recorded through a server object used in-process (as the `local` fixture makes it),
  with hostile values planted in its tree, odd requests, changes of its client tree, then its report
  writers and queries.

Run as a program, `python hostile_programs.py [--reduce] FAMILY SEED...` runs each seed's program in a
process of its own, forked from this one before it imported the element classes, and prints one JSON
line per program: how it ended (`ok`, `mismatch`, a signal, `timeout`, `status N`, `leak`), the child's
pid and what it printed; with `--reduce`, also the program made smaller while it fails the same way.
`--file FAMILY PATH...` runs programs' texts as edited by hand.
"""
import atexit
import collections
import copy
import datetime
import gc
import importlib
import json
import logging
import os
import pickle
import random
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import traceback
import types
from collections.abc import Mapping, MutableSequence

FAMILIES = ("fields", "holders", "server")


# --- hostile objects ------------------------------------------------------------------------------

class Budget:
    """How many callbacks a program may still run: each act runs while there is budget, so an act that
    re-enters the operation it interrupts ends. `ran` counts the acts that ran program code."""
    left = 0
    ran = 0


def act(*fns):
    """Runs `fns` in turn while the program's budget lasts; what they raise goes on to the caller."""
    if Budget.left <= 0:
        return
    Budget.left -= 1
    Budget.ran += bool(fns)
    for fn in fns:
        fn()


class Boom(Exception):
    """The error a hostile callback raises."""


def boom():
    raise Boom("hostile")


class _Tagged:
    """A hostile object with a number of its own, which a step's outcome shows instead of calling it."""
    count = 0

    def __init__(self):
        _Tagged.count += 1
        self.n = _Tagged.count

    def __repr__(self):
        return f"<{type(self).__name__}{self.n}>"


class OnDel(_Tagged):
    """Runs its acts when the interpreter drops it."""
    def __init__(self, *fns):
        super().__init__()
        self.fns = fns

    def __del__(self):
        act(*self.fns)


class OnEq(_Tagged):
    """Runs its acts at each comparison, then answers `equal`."""
    def __init__(self, equal, *fns):
        super().__init__()
        self.equal, self.fns = equal, fns

    def __eq__(self, other):
        act(*self.fns)
        return self.equal

    __hash__ = _Tagged.__hash__


class OnText(_Tagged):
    """Runs its acts in its text forms, then answers a text of its own."""
    def __init__(self, *fns):
        super().__init__()
        self.fns = fns

    def __repr__(self):
        act(*self.fns)
        return f"T{self.n}"

    __str__ = __repr__


class OnBool(_Tagged):
    """Runs its acts when asked for its truth, then answers `truth`."""
    def __init__(self, truth, *fns):
        super().__init__()
        self.truth, self.fns = truth, fns

    def __bool__(self):
        act(*self.fns)
        return self.truth


class OnHash(_Tagged):
    """Runs its acts when hashed."""
    def __init__(self, *fns):
        super().__init__()
        self.fns = fns

    def __hash__(self):
        act(*self.fns)
        return self.n


class OnClass(_Tagged):
    """Runs its acts when an instance test reads its class, then claims to be a dict."""
    def __init__(self, *fns):
        super().__init__()
        self.fns = fns

    @property
    def __class__(self):
        act(*self.fns)
        return dict


class Id(str):
    """An id text whose comparisons, hash, text forms and release run acts; it compares as its text."""
    def __new__(cls, text, *fns, on_del=()):
        self = super().__new__(cls, text)
        self.fns, self.on_del = fns, on_del
        return self

    def __eq__(self, other):
        act(*self.fns)
        return str.__eq__(self, other)

    def __ne__(self, other):
        act(*self.fns)
        return str.__ne__(self, other)

    def __hash__(self):
        act(*self.fns)
        return str.__hash__(self)

    def __str__(self):
        act(*self.fns)
        return str.__str__(self)

    def __repr__(self):
        act(*self.fns)
        return str.__repr__(self)

    def __del__(self):
        act(*self.on_del)


class Ix(_Tagged):
    """A slice bound or an index whose `__index__` runs its acts, then answers `n`."""
    def __init__(self, n, *fns):
        super().__init__()
        self.value, self.fns = n, fns

    def __index__(self):
        act(*self.fns)
        return self.value


class Bad(_Tagged):
    """A value whose conversions fail: each protocol named in `broken` raises (after its acts)."""
    def __init__(self, broken, *fns):
        super().__init__()
        self.broken, self.fns = broken, fns

    def _fail(self, protocol):
        if protocol in self.broken:
            act(*self.fns)
            boom()

    def __str__(self):
        self._fail("str")
        return f"B{self.n}"

    def __repr__(self):
        self._fail("repr")
        return f"B{self.n}"

    def __index__(self):
        self._fail("index")
        return 1

    def __eq__(self, other):
        self._fail("eq")
        return self is other

    def __hash__(self):
        self._fail("hash")
        return self.n

    def __bool__(self):
        self._fail("bool")
        return True

    def __len__(self):
        self._fail("len")
        return 0

    def __iter__(self):
        self._fail("iter")
        return iter(())


class Zone(datetime.tzinfo):
    """A time zone that answers `calls` times (None: until told otherwise), then runs its acts and
    raises: an aware datetime whose conversion fails after it was stored."""
    def __init__(self, calls, *fns):
        self.calls, self.fns = calls, fns

    def utcoffset(self, dt):
        if self.calls is not None:
            self.calls -= 1
            if self.calls < 0:
                act(*self.fns)
                boom()
        return datetime.timedelta(hours=1)

    def dst(self, dt):
        return self.utcoffset(dt)

    def tzname(self, dt):
        self.utcoffset(dt)
        return "Z1"


def aware(calls, *fns):
    return datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=Zone(calls, *fns))


class Ring(_Tagged):
    """An object that holds itself: once dropped, only the collector frees it, and runs its acts then."""
    def __init__(self, *fns):
        super().__init__()
        self.fns, self.me = fns, self

    def __del__(self):
        act(*self.fns)


def rings(count, threshold, *fns):
    """Leaves `count` dead rings for the collector, which then runs after `threshold` allocations, at
    whatever allocation that is: inside a native operation as well as between two."""
    for _ in range(count):
        Ring(*fns)
    gc.set_threshold(threshold, 2, 2)


class ImportHook:
    """A finder ahead of the interpreter's own that runs its acts whenever a module of the package is
    looked for, as an element's class is loaded on first use; it finds nothing itself."""
    def __init__(self, *fns):
        self.fns = fns

    def find_spec(self, name, path=None, target=None):
        if name.startswith("tavrin"):
            try:
                act(*self.fns)
            except Exception:  # noqa: S110 - what the acts did is the point, an import that fails is not
                pass
        return None


def import_hook(*fns):
    sys.meta_path.insert(0, ImportHook(*fns))


class LogHook(logging.Handler):
    """A handler of the package's loggers that runs its acts for every record."""
    def __init__(self, *fns):
        super().__init__(logging.DEBUG)
        self.fns = fns

    def emit(self, record):
        act(*self.fns)


def log_hook(*fns):
    handler = LogHook(*fns)
    for name in ("tavrin.kivreport", "tavrin.kivreport.kivrunner", "tavrin.kivreport.client"):
        logging.getLogger(name).addHandler(handler)
        logging.getLogger(name).setLevel(logging.DEBUG)


def in_thread(fn):
    """`fn()` run in a thread of a small native stack; answers what it answered, raises what it raised."""
    out = []

    def run():
        try:
            out.append((True, fn()))
        except BaseException as err:  # handed to the caller's thread
            out.append((False, err))

    old = threading.stack_size(SMALL_STACK)
    try:
        worker = threading.Thread(target=run)
        worker.start()
    finally:
        threading.stack_size(old)
    worker.join()
    ok, value = out[0]
    if not ok:
        raise value
    return value


SMALL_STACK = 256 * 1024


class AtExit:
    """Steps that run at the interpreter's exit, from an exit function registered before the package
    was imported (so after the package's own), and values kept alive until then."""
    steps, kept, record = [], [], None

    @classmethod
    def run(cls):
        for fn in cls.steps:
            cls.record.step(fn)
        cls.steps.clear()


def at_exit(fn):
    AtExit.steps.append(fn)


def keep(value):
    AtExit.kept.append(value)


class SelfMapping(Mapping):
    """A mapping of the collections ABC whose entry "self" is itself."""
    def __init__(self, **kw):
        self.data = dict(kw, self=self)

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


def self_holding(kind, **kw):
    """A foreign mapping (or a view, or an element) with the entries `kw` that holds itself."""
    if kind == "userdict":
        d = collections.UserDict(kw)
        d["self"] = d
        return d
    if kind == "mapping":
        return SelfMapping(**kw)
    d = dict(kw)
    if kind == "proxy":
        d["self"] = types.MappingProxyType(d)
        return d["self"]
    if kind == "values":
        d["self"] = d.values()
        return d
    if kind == "items":
        d["self"] = d.items()
        return d.items()
    if kind == "list":
        d["self"] = [d]
        d["self"].append(d["self"])
        return d
    raise ValueError(kind)


class Lost(AssertionError):
    """An operation that failed lost what it held: no model needed to tell it is wrong."""


def sort_keeps(t, failing):
    """Sorts a list of `t` whose aware datetimes (the first or both) fail to convert once stored: the
    sort may fail, but the list keeps its four items. Only while no program code runs meanwhile: the
    finalisers of the list it replaces, or a collection, may change the list as they would a plain one,
    and then the length it answers is the model's to judge."""
    ran = Budget.ran
    zones = [Zone(None), Zone(None)]
    t.l = [datetime.datetime(2020, 1, 2, tzinfo=zones[0]), 2, datetime.datetime(2021, 1, 2, tzinfo=zones[1]), "a"]
    for zone in zones[:failing + 1]:
        zone.calls = 0
    try:
        t.l.sort(key=str)
    except Exception:  # noqa: S110 - the failure is allowed, a loss is not
        pass
    if len(t.l) != 4 and Budget.ran == ran:
        raise Lost(f"a failed sort left {len(t.l)} of 4 items")
    return len(t.l)


def keyed(*fns):
    """A sort key that runs its acts at each item."""
    def key(v):
        act(*fns)
        return repr(v)
    return key


def generated(items, *fns):
    """A generator of `items` that runs its acts before each."""
    for v in items:
        act(*fns)
        yield v


class Plain:
    """The model of an element for the `fields` family: a namespace of plain values."""


ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def plain(value, depth=0):
    """An outcome as plain data that calls no hostile method: views as lists and dicts, hostile objects
    and elements by name."""
    if depth > 20:
        return "..."
    if isinstance(value, _Tagged):
        return f"<{type(value).__name__}{value.n}>"
    if isinstance(value, Id):
        return f"<Id {str.__str__(value)}>"
    if isinstance(value, str):
        # A default text form names the object's address, which no two runs share.
        return ADDRESS.sub(" at 0x?", value)
    if isinstance(value, (int, float, type(None))):
        return value
    if isinstance(value, tuple):
        return tuple(plain(v, depth + 1) for v in value)
    if isinstance(value, MutableSequence) or type(value) is list:
        return [plain(v, depth + 1) for v in list(value)]
    if isinstance(value, Mapping) or type(value) is dict:
        return {k if isinstance(k, str) else repr(k): plain(v, depth + 1) for k, v in list(value.items())}
    return f"<{type(value).__name__}>"


# --- the recording of a program's steps ------------------------------------------------------------

class Record:
    """What a program's steps answered, as plain data."""
    def __init__(self):
        self.outcomes = []

    def step(self, fn, compare=True):
        try:
            result = ("ok", plain(fn()))
        except RecursionError:
            result = ("raised", "RecursionError")
        except Exception as err:  # which error is part of the outcome
            if isinstance(err, (SystemError, MemoryError, Lost)):
                # A binding returned without its error set, a walk that ran away until memory ran out,
                # lost items: a fault, never an outcome.
                raise
            result = ("raised", type(err).__name__)
        self.outcomes.append((len(self.outcomes), result, compare))

    def fields(self, t, names):
        def read(name):
            try:
                return plain(getattr(t, name, "<missing>"))
            except Exception as err:  # a stored value whose conversion now fails
                return ("raised", type(err).__name__)
        self.outcomes.append(("fields", {n: read(n) for n in names.split()}, True))

    def compared(self):
        return [o[:2] for o in self.outcomes if o[2]]


# --- generation -----------------------------------------------------------------------------------

class Gen:
    """The random choices of one program."""
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.finalisers, self.max_finalisers, self.compared = 0, 1000, False

    def pick(self, seq):
        return self.r.choice(list(seq))

    def chance(self, p):
        return self.r.random() < p

    def acts(self, pool):
        """One or two acts of `pool` (texts of calls), as arguments of a hostile object."""
        return ", ".join(f"lambda: {self.pick(pool)}" for _ in range(self.r.randint(1, 2)))


# Hostility around a program's steps rather than in their values, named in the program's first line:
# - collect: dead rings whose finalisers act, left for a collector that runs at some allocation;
# - imports: a finder that acts when a module of the package is looked for (an element's class loaded
#   on first use, inside the operation that first hands such an element to Python);
# - logging: a handler of the package's loggers that acts (inside the operation that logs);
# - exit: steps run by an exit function registered before the package was imported, and values kept
#   alive until the exit;
# - threads: steps run in a thread of a small native stack.
AMBIENT = ("collect", "imports", "logging", "exit", "threads")


def ambient(g, pool, allowed=AMBIENT, p=0.3):
    """The ambient hostility of a program: its kinds, its first lines, and the acts it adds to `pool`."""
    kinds = [k for k in allowed if g.chance(p)]
    lines, more = [], ()
    if "collect" in kinds:
        if g.chance(0.3):  # nothing collects until a callback asks for it
            lines.append("gc.disable()")
            more += ("gc.enable()",)
        more += ("gc.collect()",)
        lines.append(f"rings({g.r.randint(1, 3)}, {g.pick([1, 3, 10, 60, 700])}, {g.acts(pool)})")
    if "imports" in kinds:
        lines.append(f"import_hook({g.acts(pool)})")
    if "logging" in kinds:
        lines.append(f"log_hook({g.acts(pool)})")
    return kinds, lines, more


def threaded(g, kinds, text):
    """A step's call, now and then in a thread of a small stack when the program has threads."""
    return f"in_thread(lambda: {text})" if "threads" in kinds and g.chance(0.4) else text


def exit_lines(g, kinds, steps, keeps=()):
    """Steps (texts of calls) that run at exit, and values kept alive until then, when the program has
    the exit kind."""
    if "exit" not in kinds:
        return []
    lines = [f"at_exit(lambda: {g.pick(steps)})" for _ in range(g.r.randint(1, 3))]
    if keeps and g.chance(0.5):
        lines.append(f"keep({g.pick(keeps)})")
    return lines


def header(family, seed, kinds):
    return f"# {family} program, seed {seed}; hostility: {' '.join(kinds) or 'values'}"


def program_kinds(text):
    """The ambient hostility that a program's first line names."""
    first = text.split("\n", 1)[0]
    return [] if first.endswith("values") else first.rsplit(": ", 1)[1].split()


def ix(g, pool):
    """An index or slice bound: a plain one, None, or one whose `__index__` acts."""
    n = g.r.randint(-3, 6)
    return g.pick([str(n), "None", f"Ix({n}, {g.acts(pool)})", f"Ix({n}, {g.acts(pool)})"])


def bad_value(g, pool):
    """A value whose conversions fail."""
    broken = g.pick(["str", "repr", "str repr", "eq", "hash", "index", "bool", "len iter", "eq hash str repr"])
    return f"Bad({broken!r}, {g.acts(pool)})"


FIELD_NAMES = ("l", "d", "x")
KEYS = ("a", "b", "c", "k0", "k1")


def field_acts(t="t", extra=()):
    """What a callback may do to the element of the `fields` family."""
    return (
        f"{t}.l.clear()", f"{t}.l.extend(range(12))", f"{t}.l.append('late')", f"{t}.l.insert(0, 'front')",
        f"{t}.l.pop(0)", f"setattr({t}, 'l', [7, 8])", f"delattr({t}, 'l')", f"setattr({t}, 'l', 'text')",
        f"{t}.d.clear()", f"{t}.d.update({{'late': 1}})", f"{t}.d.update({{f'k{{i}}': i for i in range(12)}})",
        f"{t}.d.pop('a', None)", f"setattr({t}, 'd', {{'z': 0}})", f"delattr({t}, 'd')",
        f"setattr({t}, 'x', 0)", f"delattr({t}, 'x')", f"setattr({t}, 'x', [1])",
        "gc.collect()", "boom()",
    ) + tuple(extra)


def field_item(g, pool, depth=0):
    """A value to store: plain, nested or hostile."""
    kind = g.r.randint(0, 11)
    if kind <= 2:
        return g.pick(["1", "2", "'s'", "None", "True", "-3", "'a'"])
    if kind == 3 and depth < 2:
        return "[" + ", ".join(field_item(g, pool, depth + 1) for _ in range(g.r.randint(0, 3))) + "]"
    if kind == 4 and depth < 2:
        return "{" + ", ".join(f"{g.pick(KEYS)!r}: {field_item(g, pool, depth + 1)}"
                               for _ in range(g.r.randint(0, 3))) + "}"
    if kind in (5, 6) and g.finalisers < g.max_finalisers:
        g.finalisers += 1
        return f"OnDel({g.acts(pool)})"
    if kind == 7:
        return f"OnEq({g.pick(['True', 'False'])}, {g.acts(pool)})"
    if kind in (8, 9):
        return f"OnText({g.acts(pool)})"
    if kind == 10:
        return f"OnBool({g.pick(['True', 'False'])}, {g.acts(pool)})"
    if kind == 11 and g.chance(0.5):
        # A stored aware datetime fails to convert once its zone raises: never in a compared program,
        # as the core converts where a list stores.
        return bad_value(g, pool) if g.compared or g.chance(0.5) else f"aware({g.r.randint(0, 3)}, {g.acts(pool)})"
    return f"OnHash({g.acts(pool)})"


def field_step(g, pool):
    """One step over the element `t`: a field, a list view or a dictionary view, as the text of a call."""
    item = lambda: field_item(g, pool)  # noqa: E731
    k = g.r.randint(-3, 4)
    key = repr(g.pick(KEYS))
    choices = [
        f"setattr(t, 'l', [{', '.join(item() for _ in range(g.r.randint(0, 5)))}])",
        f"setattr(t, 'd', {{{', '.join(f'{g.pick(KEYS)!r}: {item()}' for _ in range(g.r.randint(0, 5)))}}})",
        f"setattr(t, 'x', {item()})",
        f"setattr(t, 'l', {g.pick(['None', '5', repr('text'), f'[{item()}]'])})",
        f"setattr(t, 'd', {g.pick(['None', '5', repr('text'), f'{{{key}: {item()}}}'])})",
        f"getattr(t, {g.pick(FIELD_NAMES)!r})",
        f"delattr(t, {g.pick(FIELD_NAMES)!r})",
        f"t.l.append({item()})",
        f"t.l.extend([{item()}, {item()}])",
        f"t.l.insert({k}, {item()})",
        f"t.l.pop({k})",
        f"t.l.remove({item()})",
        f"t.l.index({item()})",
        f"t.l.count({item()})",
        f"{item()} in t.l",
        f"t.l.__setitem__({k}, {item()})",
        f"t.l.__delitem__({k})",
        "t.l.clear()",
        f"t.l == [{item()}, {item()}]",
        f"t.l[{k}]",
        "t.l[1:3]",
        "len(t.l)",
        "t.l.copy()",
        "[v for v in t.l]",
        "repr(t.l)",
        f"t.d.__setitem__({key}, {item()})",
        f"t.d[{key}]",
        f"t.d.__delitem__({key})",
        f"t.d.get({key})",
        f"t.d.pop({key}, None)",
        f"t.d.setdefault({key}, {item()})",
        f"t.d.update({{{key}: {item()}}})",
        f"{key} in t.d",
        "list(t.d)",
        "list(t.d.items())",
        "list(t.d.values())",
        "t.d.clear()",
        f"t.d == {{{key}: {item()}}}",
        "repr(t.d)",
        "t.d.copy()",
        "len(t.d)",
        # What a list and a dict do beyond the views' first methods.
        f"t.d.pop({key})",
        "t.d.popitem()",
        f"t.d.update({key[1:-1]}={item()})",
        f"t.d | {{{key}: {item()}}}",
        f"ior(t, {{{key}: {item()}}})",
        "t.l.reverse()",
        "t.l.sort(key=repr)",
        "t.l.sort(key=repr, reverse=True)",
        f"iadd(t, [{item()}, {item()}])",
        "imul(t, 2)",
        f"t.l.__setitem__(slice(1, 3), [{item()}])",
        "t.l.__delitem__(slice(0, 2))",
        f"t.l.index({item()}, 1, 3)",
        f"t.l < [{item()}]",
        # Slice bounds and indexes whose `__index__` changes the list, in every form.
        f"t.l.__setitem__(slice({ix(g, pool)}, {ix(g, pool)}), [{item()}, {item()}])",
        f"t.l.__setitem__(slice({ix(g, pool)}, {ix(g, pool)}, {ix(g, pool)}), [{item()}, {item()}])",
        f"t.l.__delitem__(slice({ix(g, pool)}, {ix(g, pool)}))",
        f"t.l.__delitem__(slice({ix(g, pool)}, {ix(g, pool)}, {ix(g, pool)}))",
        f"t.l[{ix(g, pool)}:{ix(g, pool)}:{ix(g, pool)}]",
        f"t.l[{ix(g, pool)}]",
        f"t.l.__setitem__({ix(g, pool)}, {item()})",
        f"t.l.insert({ix(g, pool)}, {item()})",
        f"t.l.pop({ix(g, pool)})",
        f"t.l.index({item()}, {ix(g, pool)}, {ix(g, pool)})",
        # Callbacks in the middle of a whole-list operation, and a list's and dict's other faces.
        f"t.l.sort(key=keyed({g.acts(pool)}))",
        f"t.l.extend(generated([{item()}, {item()}, {item()}], {g.acts(pool)}))",
        f"t.d.update(generated([({key}, {item()})], {g.acts(pool)}))",
        "copy.copy(t.l)", "copy.deepcopy(t.d)", "pickle.loads(pickle.dumps(t.l))", "hash(t.l)", "hash(t.d)",
        f"sort_keeps(t, {g.r.randint(0, 1)})",
    ]
    return g.pick(choices)


FIELD_SETS = ("setattr(t, 'l', [1, 'a', None, 2])", "setattr(t, 'd', {'a': 1, 'b': 'x', 'k0': None})",
              "(setattr(t, 'l', list(range(5))), setattr(t, 'd', dict.fromkeys('abc', 0)))")


def gen_fields(seed):
    g = Gen(seed)
    # The interpreter releases a container's items in an order of its own (a list from its end), which
    # the core need not share: a program compared with the model has one finaliser at most, and no
    # hostility but threads (the model has no collector, imports or logging of its own).
    g.compared = compared = g.chance(0.6)
    if compared:
        g.max_finalisers = 1
    target = g.pick(["KivReportElement", "XRef", "SubElement"])
    pool = field_acts()
    kinds, prelude, more = ambient(g, pool, ("threads",) if compared else AMBIENT)
    pool += more
    lines = [header("fields", seed, kinds), f"COMPARED = {compared}", *prelude, f"t = TARGET({target!r})",
             "t.l, t.d, t.x = [1, 2, 'a', 3], {'a': 1, 'b': 2, 'c': 'x'}, 'v'"]
    steps = []
    for _ in range(g.r.randint(4, 14)):
        # Fields that a callback deleted come back now and then, so that most steps reach a view.
        if g.chance(0.25):
            lines.append(f"step(lambda: {g.pick(FIELD_SETS)})")
        if "collect" in kinds and g.chance(0.3):
            lines.append(f"rings(1, {g.pick([1, 5, 50])}, {g.acts(pool)})")
        text = field_step(g, pool)
        steps.append(text)
        # A callback may run the step it interrupts again, as far as the budget goes (not a doubling,
        # which would grow the list past any memory in that many runs).
        if g.chance(0.15) and not text.startswith("imul"):
            pool = pool + (text,)
        lines.append(f"step(lambda: {threaded(g, kinds, text)})")
    lines.append("fields(t, 'l d x')")
    lines += exit_lines(g, kinds, steps + ["xml(t)", "repr(t)", "t.l.sort(key=repr)"],
                        ("chain(50000)", "chain(50000, 'l')", "chain(50000, 'd')"))
    # The element's own text forms and XML have no model: they must only not crash, and come last, as
    # their callbacks change the element.
    lines.append("if ELEMENT:")
    acts = ", ".join(f"lambda: {g.pick(pool)}" for _ in range(2))
    for _ in range(g.r.randint(1, 3)):
        # Keys are texts in the core, so a key's text form runs where the interpreter would hash it.
        lines.append("    step(lambda: " + threaded(g, kinds, g.pick([
            "repr(t)", "xml(t)", "compact(t)", "t.get_attrs()", "dom(t)", f"t.d.__setitem__(OnText({acts}), 1)",
            f"OnText({acts}) in t.d", f"t.d.get(Id('a', {acts}))", f"t.d.pop(Id('b', {acts}), None)",
            f"t.d.update({{Id('c', {acts}): 2}})",
            f"setattr(t, 'd', {{Id('a', {acts}): OnText({acts})}})"])) + ", False)")
    return "\n".join(lines) + "\n"


# The elements of a `holders` program, by name in `W` (so that a callback can drop the last reference to
# one): how each is made, and its fields with the operations that walk or change them. `{v}` is where a
# value goes, `{id}` an id.
HOLDERS = {
    "seg": ("TestSegment()", {
        "teststages": ["add_teststage(id={id}, name={v})", "get_teststage({id})"],
        "commonsubsegments": ["add_commonsubsegment(name={id})", "get_commonsubsegment({id})",
                              "is_last_commonsubsegment_closed()"],
        "checkpoints": ["set_args(checkpoint={{'name': {v}, 'value': 'v'}})"],
        "logfile": ["start_logfile('/x.log')", "stop_logfile()", "get_logfilepath()"],
        "xref": ["set_args(xref={{'file': {v}}})", "path"],
        "extra": ["set_args(error={v})", "set_args(comment={v})", "set_args(host={v})",
                  "set_args(userField={{'name': {v}, 'value': 'v'}})", "description", "module"],
        "name": ["set_args(name={v})"]}),
    "stage": ("W['seg'].add_teststage(id='p', name='n')", {
        "teststages": ["add_teststage(id={id}, name={v})", "get_teststage({id})"],
        "xref": ["set_args(xref={{'file': {v}}})"],
        "logfile": ["start_logfile('/x.log')"],
        "extra": ["set_args(error={v})", "set_args(comment={v})", "set_args(checkpoint={{'name': {v}}})"]}),
    "css": ("W['seg'].add_commonsubsegment(name='c0')", {
        "teststages": ["add_teststage(id={id}, name={v})", "get_teststage({id})"]}),
    "tc": ("TestOutcome('tc')", {
        "sections": ["add_testsegment(sectionid={id})", "get_testsegment({id})", "is_last_testsegment_closed()",
                     "get_infrahandler('setuphandler', {id})"],
        "subtests": ["add_subtest(subtcid={id})", "get_subtest({id})", "is_last_subtest_closed()"],
        "vantaextra": ["set_vantaextra(k={v}, j='v')"],
        "initinfo": ["set_args(userField={{'name': {v}, 'value': 'v'}})", "set_args(comment={v})",
                     "set_args(host={v})", "set_args(checkpoint={{'name': {v}}})", "name", "path"],
        "logfile": ["start_logfile('/x.log')"]}),
    "sub": ("W['tc'].add_subtest(subtcid='s0')", {
        "sections": ["add_testsegment(sectionid={id})", "get_testsegment({id})"],
        "vantaextra": ["set_vantaextra(k={v})"]}),
    "script": ("TestScript('/l.log', LoggingMode.SingleFile)", {
        "testcases": ["add_testcase(tcid={id})", "get_testcase({id})", "get_subtest({id})",
                      "get_testsegment({id})", "add_testsegment(sectionid={id})"]}),
    "case": ("W['script'].add_testcase(tcid='t0')", {
        "subtests": ["add_subtest(subtcid={id})", "get_subtest({id})"],
        "sections": ["get_infrahandler('setuphandler', {id})", "add_testsegment(sectionid={id})"]}),
    "job": ("JobRun()", {"testscripts": ["add_testscript(W['script'], {id})", "is_last_testscript_closed()"]}),
    "plain": ("PlainList('host')", {"items": ["append({v})", "extend([{v}, 'a'])", "__len__()"]}),
}
# The field of each kind of item that a holder finds it by.
ID_FIELDS = {"teststages": "id", "sections": "sectionid", "subtests": "subtcid", "testcases": "tcid",
             "testscripts": "name", "commonsubsegments": "name", "items": "name", "checkpoints": "name"}
SUBCLASSES = ("HSegment", "HStage", "HOutcome")
# The whole surface of an element, walked at the end and now and then in between.
WALKS = ("repr(W[{h}])", "str(W[{h}])", "xml(W[{h}])", "compact(W[{h}])", "dom(W[{h}])", "W[{h}].get_attrs()",
         "W[{h}].get_unicode_attrs()", "W[{h}].get_children()", "W[{h}].get_parent()", "W[{h}].ctx_name()",
         "W[{h}] < W[{o}]")


def holder_acts(g, h, field, op_text):
    """What a callback may do, mostly to the holder `h` and its field being walked."""
    here, other = f"W[{h!r}]", f"W[{g.pick(HOLDERS)!r}]"
    local = (
        f"{here}.{field}.clear()", f"setattr({here}, {field!r}, [])", f"setattr({here}, {field!r}, None)",
        f"delattr({here}, {field!r})", f"{here}.{field}.extend([TestStage() for _ in range(20)])",
        f"{here}.{field}.pop(0)", f"{here}.{field}.insert(0, TestOutcome('front'))",
        f"setattr({here}, {field!r}, {{'k': 1}})", f"W.pop({h!r}, None)", op_text,
    )
    far = (f"{other}.{g.pick(list(HOLDERS[g.pick(HOLDERS)][1]))}.clear()", "W.clear()", "gc.collect()", "boom()",
           f"repr({other})", f"xml({other})", f"delattr({here}, {g.pick(MADE_FIELDS)!r})",
           f"setattr({here}, {g.pick(MADE_FIELDS)!r}, None)", f"grow({here})")
    return tuple(g.pick(local if g.chance(0.8) else far) for _ in range(g.r.randint(1, 2)))


def hostile_value(g, acts):
    fns = ", ".join(f"lambda: {a}" for a in acts)
    broken = g.pick(["str", "repr", "str repr", "eq", "hash", "index", "bool", "len iter"])
    return g.pick([f"OnDel({fns})", f"OnText({fns})", f"OnEq(False, {fns})", f"OnEq(True, {fns})",
                   f"OnBool(True, {fns})", f"OnClass({fns})", f"OnHash({fns})", f"Id('c1', on_del=({fns},))",
                   f"Bad({broken!r}, {fns})", f"aware({g.r.randint(0, 2)}, {fns})"])


# Fields that a new element has from the core, so that reading one hands Python an element that the
# core made (whose class may not be loaded yet).
MADE_FIELDS = ("runinfo", "initinfo", "result", "xref", "_logging", "logfile", "extra")
# Reads that hand Python what the core made: a field, an item of a list view, the dict view's reads.
READS = ("W[{h}].{m}", "W[{h}].{f}[0]", "W[{h}].{f}[-1]", "W[{h}].get_children()", "W[{h}].{f}[:2]",
         "W[{h}].extra.get('error')", "W[{h}].extra.setdefault('error', 1)", "list(W[{h}].{f})",
         "[getattr(W[{h}], n, None) for n in W[{h}].get_children()]")


def gen_holders(seed):
    g = Gen(seed)
    kinds, prelude, _ = ambient(g, ["W.clear()", "gc.collect()", "boom()", "W['seg'].teststages.clear()",
                                    "delattr(W['tc'], 'runinfo')", "grow(W['seg'])", "W['job'].testscripts.clear()",
                                    "setattr(W['tc'], 'sections', [])"])
    lines = [header("holders", seed, kinds), *prelude]
    for name, (make, _) in HOLDERS.items():  # as steps: the hostility may take a holder away already
        lines.append(f"step(lambda: W.__setitem__({name!r}, {make}), False)")
    sizes = {}
    for name, (_, fields) in HOLDERS.items():  # past the length searched item by item, or not
        for field, ops in fields.items():
            add = next((op for op in ops if op.startswith(("add_", "append"))), None)
            if add:
                sizes[name, field] = n = g.pick([2, 20])
                call = add.format(id="f'c{i}'", v=repr("n"))
                lines.append(f"for i in range({n}): step(lambda: W[{name!r}].{call}, False)")
    own = g.chance(0.4)
    if own:
        holder = g.pick(["seg", "stage", "css"])
        lines.append(f"W['own'] = {g.pick(SUBCLASSES)}()")
        lines.append(f"step(lambda: W[{holder!r}].teststages.insert(1, W['own']), False)")
    ops = []
    for _ in range(g.r.randint(3, 10)):
        h = g.pick(HOLDERS)
        field = g.pick(HOLDERS[h][1])
        op = g.pick(HOLDERS[h][1][field])
        plain_id = repr(g.pick(["c1", "c15", "new", "x"]))
        pattern = g.r.randint(0, 6)
        # The operation as the callback re-enters it: plain values, so that the budget bounds it.
        op_text = f"W[{h!r}].{op.format(id=plain_id, v=repr('n'))}"
        acts = holder_acts(g, h, field, op_text)
        if "collect" in kinds and g.chance(0.3):
            lines.append(f"rings(1, {g.pick([1, 5, 50])}, {', '.join(f'lambda: {a}' for a in acts)})")
        ops.append(op_text)
        hostile = hostile_value(g, acts)
        hid = f"Id({g.pick(['c1', 'c15', 'new', 'x'])!r}, {', '.join(f'lambda: {a}' for a in acts)})"
        if pattern == 0:  # a finaliser or another callback planted in the field, then the operation
            planted = g.pick([hostile, f"[{hostile}]", f"[TestStage(), {hostile}]", f"{{'name': {hostile}}}"])
            lines.append(f"step(lambda: setattr(W[{h!r}], {field!r}, {planted}))")
            lines.append(f"step(lambda: W[{h!r}].{op.format(id=plain_id, v=repr('n'))})")
        elif pattern == 1:  # a hostile id asked for, or a hostile value given
            lines.append(f"step(lambda: W[{h!r}].{op.format(id=hid, v=hostile)})")
        elif pattern == 2 and (h, field) in sizes:  # a hostile id held by an item, then the operation
            k = g.r.randint(0, sizes[h, field] - 1)
            lines.append(f"step(lambda: setattr(W[{h!r}].{field}[{k}], {ID_FIELDS[field]!r}, {hid}))")
            lines.append(f"step(lambda: W[{h!r}].{op.format(id=plain_id, v=repr('n'))})")
        elif pattern == 3 and (h, field) in sizes:  # a hostile name of an item, then a walk of the holder
            k = g.r.randint(0, sizes[h, field] - 1)
            lines.append(f"step(lambda: setattr(W[{h!r}].{field}[{k}], {g.pick(['name', 'tag'])!r}, {hostile}))")
            lines.append(f"step(lambda: {g.pick(WALKS).format(h=repr(h), o=repr(g.pick(HOLDERS)))})")
        elif pattern == 4:  # an element that names itself or another one, then a walk
            lines.append(f"step(lambda: setattr(W[{h!r}], {g.pick(['name', 'tag'])!r}, W[{g.pick(HOLDERS)!r}]))")
            walk = g.pick(WALKS).format(h=repr(h), o=repr(g.pick(HOLDERS)))
            lines.append(f"step(lambda: {threaded(g, kinds, walk)})")
        elif pattern == 5:  # what the core made, read while a callback may take it away
            if g.chance(0.5):
                lines.append(f"step(lambda: setattr(W[{h!r}], {g.pick(FIELD_NAMES)!r}, {hostile}))")
            made = g.pick(MADE_FIELDS)
            read = g.pick(READS).format(h=repr(h), m=made, f=field)
            # The read's own class load, or the collection at its next allocation, takes what it reads.
            takes = ", ".join(f"lambda: {a}" for a in (f"delattr(W[{h!r}], {made!r})", f"W[{h!r}].{field}.clear()",
                                                       f"setattr(W[{h!r}], {field!r}, None)"))
            if "imports" in kinds and g.chance(0.7):
                lines.append(f"import_hook({takes})")
            if "collect" in kinds and g.chance(0.7):
                # The collector runs at the first Python code after an allocation crossed its threshold:
                # with allocations held back until the read, that is inside the read (a class loaded).
                lines += ["gc.disable()", f"rings(1, 1, {takes})"]
                read = f"(gc.enable(), {read})[1]"
            lines.append(f"step(lambda: {threaded(g, kinds, read)})")
        else:  # deep walks, where the native stack is what bounds them
            deep = g.pick(["chain(3000)", "chain(3000, 'l')", "chain(3000, 'd')", f"selfnamed(W[{h!r}])"])
            walk = g.pick(["xml({e})", "repr({e})", "compact({e})", "dom({e})", "{e}.get_attrs()", "str({e})"])
            lines.append(f"step(lambda: {threaded(g, kinds, walk.format(e=deep))})")
        if own and g.chance(0.3):  # the subclass's overrides run inside the core's operations
            lines.append("step(lambda: " + g.pick([
                "W['own'].start_logfile('/x.log')", "W['own'].get_logfilepath()", "W['own'].get_logging_mode()",
                "W['own'].ctx_name()", "xml(W['own'])", "repr(W['own'])", "W['own'].get_attrs()"]) + ")")
        if g.chance(0.1):
            lines.append(f"W.pop({h!r}, None)")
    lines += exit_lines(g, kinds, ops + ["[(repr(e), xml(e)) for e in list(W.values())]", "W.clear()"],
                        ("chain(50000)", "chain(50000, 'l')", "W"))
    lines.append("step(lambda: [(repr(e), xml(e)) for e in list(W.values())])")
    return "\n".join(lines) + "\n"


# A run as the `play` of the report tests records it: a suite, a job run, a script with a common
# setup, test cases with sections, steps and subtests.
RUN = """\
step(lambda: call('start_testsuite', req(name='job1', submitter='sub', user='usr', archivefile='a.zip')), False)
step(lambda: call('start_jobrun', req()), False)
step(lambda: call('start_testscript', req(logfilepath='l', taskid='T1')), False)
step(lambda: call('start_commonsetup', req(logfilepath='l')), False)
step(lambda: call('start_commonsubsegment', req(name='cs', logfilepath='l')), False)
step(lambda: call('stop_commonsubsegment', req(result={'value': 'passed'})), False)
step(lambda: call('stop_commonsetup', req(result={'value': 'passed'})), False)
for i in range(3):
    step(lambda: call('start_testcase', req(tcid=f'tc{i}', logfilepath='l', name=f'case {i}')), False)
    step(lambda: call('start_testsegment', req(sectionid='setup', logfilepath='l')), False)
    step(lambda: call('start_teststage', req(id='s1', index='1', logfilepath='l', name='outer', continue_=True)), False)
    step(lambda: call('stop_teststage', req(result={'value': 'passed'})), False)
    step(lambda: call('stop_testsegment', req(result={'value': 'passed'})), False)
    step(lambda: call('start_subtest', req(subtcid='sub1', logfilepath='l')), False)
    step(lambda: call('stop_subtest', req(result={'value': 'failed'})), False)
    step(lambda: call('stop_testcase', req(result={'value': 'passed'})), False)
"""
# Where hostile values go in the recorded tree: element, field.
SERVER_PLACES = (
    ("script()", "testcases"), ("script()", "sections"), ("tc(0)", "sections"), ("tc(1)", "subtests"),
    ("tc(0).initinfo", "name"), ("tc(0)", "extra"), ("tc(2)", "tcid"), ("sec(0)", "teststages"), ("sec(0)", "name"),
    ("sec(0)", "extra"), ("sec(0)", "checkpoints"), ("stage(0)", "name"), ("stage(0)", "teststages"),
    ("tc(0).subtests[0]", "subtcid"), ("tc(0).subtests[0]", "sections"), ("common()", "commonsubsegments"),
    ("script()", "initinfo"), ("suite()", "initinfo"), ("suite().jobrun", "testscripts"), ("tc(0)", "initinfo"),
    ("tc(0).result", "value"), ("sec(0).result", "value"), ("tc(1)", "result"), ("script()", "summary"),
)
SERVER_ACTS = (
    "script().testcases.clear()", "tc(0).sections.clear()", "tc(1).subtests.clear()",
    "sec(0).teststages.clear()", "suite().jobrun.testscripts.clear()", "common().commonsubsegments.clear()",
    "setattr(script(), 'testcases', [])", "delattr(tc(0), 'sections')", "delattr(tc(0), 'name')",
    "setattr(tc(0), 'initinfo', None)", "script().testcases.extend([TestOutcome(f'n{i}') for i in range(10)])",
    "script().testcases.pop(0)", "setattr(suite(), 'jobrun', None)", "gc.collect()", "boom()",
    "again()",
)
# Texts of the tree that walks read and write.
SERVER_TEXTS = (  # element, field, the list that holds the element: holder, field
    ("tc(0).initinfo", "name", "script()", "testcases"), ("tc(1)", "tcid", "script()", "testcases"),
    ("sec(0)", "sectionid", "tc(0)", "sections"), ("sec(0)", "name", "tc(0)", "sections"),
    ("stage(0)", "name", "sec(0)", "teststages"), ("stage(0)", "id", "sec(0)", "teststages"),
    ("tc(0).subtests[0]", "subtcid", "tc(0)", "subtests"),
    ("tc(0).subtests[0].initinfo", "name", "tc(0)", "subtests"),
    ("script()", "name", "suite().jobrun", "testscripts"), ("common()", "name", "script()", "testcases"),
    ("suite()", "name", "suite().jobrun", "testscripts"), ("tc(0).result", "value", "script()", "testcases"),
    ("sec(0).result", "value", "tc(0)", "sections"), ("stage(0).result", "value", "sec(0)", "teststages"),
    ("tc(2).initinfo", "description", "script()", "testcases"),
)


# What a callback does to the server's client tree: registers clients again (terminated ones too), stops
# them, walks the tree, or tries to make it something other than a tree.
CLIENT_ACTS = (
    "r.register_client('h', '2', 'h', '1')", "r.stop_client('h', '2')", "r.register_client('h', '1', 'none', '0')",
    "r.stop_client('h', '1')", "r.register_client('h', '3', 'h', '2')", "r.stop_open_contexts(req())",
    "r.print_client_tree(req())", "reshape(0)", "reshape(1)", "reshape(2)", "reshape(3)",
    "r._push_context(TestOutcome('pushed'), 'h', '2')", "r._pop_context('h', '2')",
)
# Requests whose values hold themselves, or fail to convert: a request's walk must end.
ODD_REQUESTS = (
    "call('start_testcase', req(tcid='odd', logfilepath='l', name={v}))",
    "call('set_result', req(result={v}))",
    "call('start_testcase', {m})",
    "call('add_userfield', req(name={v}, value='v'))",
    "call('set_vantaextra', req(extra={v}))",
)
ODD_VALUES = ("self_holding({k!r}, value='passed')", "selfnamed(TestStage())", "Bad({b!r})", "aware(0)",
              "{{'value': Bad({b!r})}}", "[Bad({b!r})]", "{{Bad({b!r}): 1}}")


def odd_request(g):
    kind = g.pick(["userdict", "mapping", "proxy", "values", "items", "list"])
    value = g.pick(ODD_VALUES).format(k=kind, b=g.pick(["str", "repr", "eq hash", "index", "bool", "len iter"]))
    whole = f"self_holding({kind!r}, clienthost='h', pid='1', tcid='odd', logfilepath='l')"
    return g.pick(ODD_REQUESTS).format(v=value, m=whole)


def server_acts(g, holder, field):
    """Acts of a callback met in a walk of `holder.field`: mostly on that list."""
    local = (f"{holder}.{field}.clear()", f"{holder}.{field}.extend([TestOutcome(f'n{{i}}') for i in range(10)])",
             f"setattr({holder}, {field!r}, [])", f"delattr({holder}, {field!r})", f"{holder}.{field}.pop(0)",
             f"{holder}.{field}.insert(0, TestSegment())", "again()")
    return ", ".join(f"lambda: {g.pick(local if g.chance(0.7) else SERVER_ACTS)}"
                     for _ in range(g.r.randint(1, 2)))


# Lists of the tree, with an element that belongs there and its id field.
SERVER_LISTS = (
    ("script()", "testcases", "TestOutcome('n')", "tcid"), ("tc(0)", "sections", "TestSegment()", "sectionid"),
    ("tc(1)", "subtests", "TestOutcome('n')", "subtcid"), ("sec(0)", "teststages", "TestStage()", "id"),
    ("stage(0)", "teststages", "TestStage()", "id"), ("common()", "commonsubsegments", "TestSegment()", "name"),
    ("suite().jobrun", "testscripts", "TestScript('/l.log', LoggingMode.SingleFile)", "name"),
)
QUERIES = (
    "get_summary_test(req())", "get_results(req())", "get_summary(req())", "get_rerun_info(req())",
    "generate_xml_reports(req())", "generate_resultsdetails(None)", "generate_resultssummary()",
    "generate_diagnostics_report(req())", "generate_script_report(req())", "generate_xunit(req())",
    "generate_html_logs(req(file='log.html'))", "print_client_tree(req())", "get_tc_result(req(tcid='tc0'))",
    "get_summary_detail(req())",
)


def gen_server(seed):
    g = Gen(seed)
    kinds, prelude, _ = ambient(g, SERVER_ACTS + CLIENT_ACTS * 2)
    lines = [header("server", seed, kinds), *prelude, RUN.rstrip()]
    if g.chance(0.5):
        lines.append("step(lambda: call('register_client', 'h', '2', 'h', '1'), False)")
        lines.append("step(lambda: call('register_client', 'h', '3', 'h', '2'), False)")
    tree = 0.4 if "logging" in kinds else 0.15
    for _ in range(g.r.randint(1, 4)):
        if g.chance(0.25):
            lines.append(f"step(lambda: {threaded(g, kinds, odd_request(g))}, False)")
        if g.chance(tree):
            lines.append(f"step(lambda: {g.pick(CLIENT_ACTS)}, False)")
        if "collect" in kinds and g.chance(0.3):
            lines.append(f"rings(1, {g.pick([1, 5, 50])}, {g.acts(SERVER_ACTS + CLIENT_ACTS)})")
        acts = ", ".join(f"lambda: {g.pick(SERVER_ACTS + (CLIENT_ACTS if g.chance(tree) else ()))}"
                         for _ in range(g.r.randint(1, 2)))
        hostile = g.pick([f"OnDel({acts})", f"OnText({acts})", f"OnEq(False, {acts})", f"Id('v', {acts})",
                          f"Id('tc1', {acts})", f"OnBool(True, {acts})", f"OnClass({acts})"])
        kind = g.r.randint(0, 3)
        if kind == 0:  # a hostile value in a field of the tree
            where, field = g.pick(SERVER_PLACES)
            value = g.pick([hostile, f"[{hostile}]", f"{{'name': {hostile}, 'value': 'v'}}", f"[1, {hostile}, 2]"])
            lines.append(f"step(lambda: setattr({where}, {field!r}, {value}), False)")
        elif kind == 1:  # a text of an element of the tree, whose callbacks change the list it is in
            where, field, holder, walked = g.pick(SERVER_TEXTS)
            acts = server_acts(g, holder, walked)
            hostile = g.pick([f"OnText({acts})", f"OnEq(False, {acts})", f"Id('v', {acts})", f"Id('tc1', {acts})",
                              f"OnBool(True, {acts})", f"OnClass({acts})"])
            lines.append(f"step(lambda: setattr({where}, {field!r}, {hostile}), False)")
        else:  # an element with a hostile name or id, or of a subclass whose overrides act
            where, field, make, key = g.pick(SERVER_LISTS)
            acts = server_acts(g, where, field)
            hostile = g.pick([f"OnText({acts})", f"OnEq(False, {acts})", f"Id('v', {acts})", f"OnDel({acts})"])
            element = g.pick([f"named({make}, {key!r}, {hostile})", f"named({make}, 'name', {hostile})",
                              f"{g.pick(SUBCLASSES)}()"])
            lines.append(f"step(lambda: {where}.{field}.insert({g.r.randint(0, 2)}, {element}), False)")
    if g.chance(0.6):
        lines.append("step(lambda: call('stop_testscript', req()), False)")
        if g.chance(0.7):
            lines.append("step(lambda: call('stop_jobrun', req()), False)")
    queries = []
    for _ in range(g.r.randint(2, 5)):
        query = g.pick(QUERIES)
        queries.append(f"r.{query}")
        lines.append(f"AGAIN.append(lambda: r.{query}); step(lambda: {threaded(g, kinds, 'r.' + query)}); "
                     "AGAIN.clear()")
    lines += exit_lines(g, kinds, queries + list(CLIENT_ACTS) + [odd_request(g), "r.stop_open_contexts(req())"],
                        ("chain(50000)", "chain(50000, 'l')", "r"))
    lines.append("step(lambda: r.stop_open_contexts(req()))")
    return "\n".join(lines) + "\n"


GENERATORS = {"fields": gen_fields, "holders": gen_holders, "server": gen_server}


def program(family, seed):
    """The text of the program of `family` made from `seed`."""
    return GENERATORS[family](seed)


# --- running --------------------------------------------------------------------------------------

# The classes a program names, by module: each is imported when the program first makes one, never up
# front, so that the core loads the classes of what it makes itself on first use, inside its operations.
CLASSES = {
    "XRef": "tavrin.kivreport.infra", "TestScript": "tavrin.kivreport.testscript",
    "TestOutcome": "tavrin.kivreport.testscript.testoutcome",
    "TestSegment": "tavrin.kivreport.testscript.testsegment", "TestStage": "tavrin.kivreport.testscript.teststage",
    "JobRun": "tavrin.kivreport.testsuite.jobrun", "KivReportElement": "tavrin.kivreport.toplevel.kivreportelement",
    "PlainList": "tavrin.kivreport.toplevel.plainlist", "ClientNode": "tavrin.kivreport.kivrunner",
}


def load(name):
    return getattr(importlib.import_module(CLASSES[name]), name)


def lazy(name):
    """Makes an instance of the class `name`, imported on the first call."""
    def make(*args, **kw):
        return load(name)(*args, **kw)
    make.__name__ = name
    return make


def _subclasses():
    """The program's subclasses of element classes, made on first use."""
    TestOutcome, TestSegment, TestStage = load("TestOutcome"), load("TestSegment"), load("TestStage")

    class SubElement(load("KivReportElement")):
        """A subclass with nothing of its own."""

    class _Overrides:
        """Overrides that the core may call during a walk: each runs the acts planted on the element."""
        hostile = ()

        def get_parent(self):
            act(*type(self).hostile)
            return TestSegment()  # a fresh element that nothing else holds

        def get_tag(self):
            act(*type(self).hostile)
            return "own"

        def get_children(self):
            act(*type(self).hostile)
            return []

        def __repr__(self):
            act(*type(self).hostile)
            return "Own"

        @property
        def teststages(self):
            act(*type(self).hostile)
            return []

    class HSegment(_Overrides, TestSegment):
        pass

    class HStage(_Overrides, TestStage):
        pass

    class HOutcome(_Overrides, TestOutcome):
        def __init__(self):
            super().__init__("own")

    return dict(SubElement=SubElement, HSegment=HSegment, HStage=HStage, HOutcome=HOutcome)


def _namespace(record, **more):
    """What a program's text sees."""
    from tavrin.kivreport import _package
    import xml.etree.ElementTree as ET

    subclasses = {}

    def subclass(name):
        def make(*args):
            if not subclasses:
                subclasses.update(_subclasses())
                # The subclasses' overrides act on the program's elements.
                for cls in ("HSegment", "HStage", "HOutcome"):
                    subclasses[cls].hostile = (lambda: ns["W"].clear(),
                                               lambda: ns["W"].get("seg") and ns["W"]["seg"].teststages.clear())
            return subclasses[name](*args)
        return make

    def dom(e):
        root = ET.Element("r")
        e.generate_dom(root)
        return ET.tostring(root)

    def iadd(t, value):
        t.l += value

    def imul(t, n):
        t.l *= n

    def ior(t, value):
        t.d |= value

    def named(e, field, value):
        setattr(e, field, value)
        return e

    def selfnamed(e):
        """`e`, whose tag is itself."""
        e.tag = e
        return e

    def grow(e):
        """Fields enough to move `e`'s field table."""
        for i in range(40):
            setattr(e, f"g{i}", i)

    def chain(n, field="x"):
        """Elements each holding the next in `field`: directly, in a list or in a dict."""
        make = load("KivReportElement")
        head = e = make()
        for _ in range(n):
            nxt = make()
            setattr(e, field, nxt if field == "x" else [nxt] if field == "l" else {"k": nxt})
            e = nxt
        return head

    ns = dict(
        named=named, iadd=iadd, imul=imul, ior=ior, gc=gc, act=act, boom=boom, OnDel=OnDel, OnEq=OnEq,
        OnText=OnText, OnBool=OnBool, OnHash=OnHash, OnClass=OnClass, Id=Id, Ix=Ix, Bad=Bad, aware=aware,
        W={}, step=record.step, fields=record.fields, xml=_package._pretty_xml, compact=_package._compact_xml,
        dom=dom, selfnamed=selfnamed, grow=grow, chain=chain, rings=rings, import_hook=import_hook,
        log_hook=log_hook, in_thread=in_thread, at_exit=at_exit, keep=keep, self_holding=self_holding,
        sort_keeps=sort_keeps, keyed=keyed, generated=generated, copy=copy, pickle=pickle,
        LoggingMode=types.SimpleNamespace(SingleFile=1, FilePerTestcase=2),
        **{name: lazy(name) for name in CLASSES},
        **{name: subclass(name) for name in ("SubElement", "HSegment", "HStage", "HOutcome")})
    ns.update(more)
    return ns


def run_fields(text, on_element):
    record = Record()
    AtExit.record = record

    def target(name):
        if not on_element:
            return Plain()
        return ns[name]()

    ns = _namespace(record, TARGET=target, ELEMENT=on_element)
    Budget.left = 40
    _Tagged.count = 0
    exec(compile(text, "<program>", "exec"), ns)
    if AtExit.steps:
        keep(ns)  # what the steps at exit use
    else:
        ns.clear()
    gc.collect()
    return record.compared()


def local_runner(folder):
    """A server object used in-process in `folder`, made as the `local` fixture makes it: one registered
    client, and an empty log file "l"."""
    from tavrin.kivreport.kivrunner import KivRunner
    with open(os.path.join(folder, "l"), "w"):
        pass
    r = KivRunner(folder, "task.log")
    r.register_client("h", "1", "none", "0")
    return r


def server_names(r):
    """The names a server program sees besides the namespace's."""
    again = []

    def call(name, *args):
        return getattr(r, name)(*args)

    def req(**kw):
        return dict({"clienthost": "h", "pid": "1"}, **kw)

    def suite():
        return r._kivreport.testsuite

    def script():
        return suite().jobrun.testscripts[0]

    def tc(i):
        return script().testcases[i]

    def sec(i):
        return tc(0).sections[i]

    def stage(i):
        return sec(0).teststages[i]

    def common():
        return script().get_testsegment("commonSetup")

    def rerun():
        for fn in list(again):
            fn()

    def reshape(how):
        """Tries to make the client tree something other than a tree: a loop, a node under two parents,
        a parent that nothing owns."""
        tree = r._clients
        root, two, three = tree.root, tree.find_client("h", "2"), tree.find_client("h", "3")
        if how == 0:
            root.add_child(root)
        elif how == 1:
            (two or root).set_parent(three or root)
        elif how == 2:
            (three or root).add_child(root)
        else:
            (two or root).set_parent(load("ClientNode")("p", "0"))

    return dict(r=r, call=call, req=req, suite=suite, script=script, tc=tc, sec=sec, stage=stage,
                common=common, AGAIN=again, again=rerun, reshape=reshape)


def run_program(family, seed, text, folder):
    """Runs one program (by default the seed's); answers None, or what differed from the model."""
    if family == "fields":
        got = run_fields(text, True)
        if "COMPARED = False" in text:
            return None
        expected = run_fields(text, False)
        if got != expected:
            diff = next(i for i, (a, b) in enumerate(zip(got + [None], expected + [None])) if a != b)
            return f"step {diff}: element {got[diff] if diff < len(got) else None} " \
                   f"model {expected[diff] if diff < len(expected) else None}"
        return None
    record = Record()
    AtExit.record = record
    os.chdir(folder)  # whatever a program writes stays in its own folder
    extra = server_names(local_runner(folder)) if family == "server" else {}
    ns = _namespace(record, **extra)
    Budget.left = 40
    _Tagged.count = 0
    try:
        exec(compile(text, "<program>", "exec"), ns)
    finally:
        if AtExit.steps:
            keep(ns)  # what the steps at exit use; the server is left to the package's exit
        else:
            if family == "server":
                ns["r"].terminate_server()
            ns.clear()
        gc.collect()
    if os.environ.get("HOSTILE_VERBOSE"):
        for o in record.outcomes:
            print(o)
    return None


# --- the batch: each program in a process of its own ----------------------------------------------

# A program that runs longer than this never ends: each takes well under a second (several times that
# on the sanitized modules).
PROGRAM_SECONDS = 20
# A program whose resident memory grows past this is stopped (a runaway walk grows without end); the
# parent watches it, since a limit of the address space would refuse the sanitizer's shadow memory.
PROGRAM_MEMORY = 2 << 30
MISMATCH = 3  # the exit status of a program that differs from its model


def sanitized():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def child(family, seed, text, out, folder, seconds):
    """Runs one program in this (forked, fresh) process and never returns. Its exit function comes
    before the package's: the package is imported only now."""
    atexit.register(AtExit.run)
    signal.alarm(seconds * (3 if sanitized() else 1))
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    outcome = run_program(family, seed, text, folder)
    if outcome is not None:
        print("mismatch", outcome, flush=True)
    status = 0 if outcome is None else MISMATCH
    if "exit" in program_kinds(text):
        sys.exit(status)  # through the interpreter's exit, its exit functions and nanobind's leak check
    sys.stdout.flush()
    os._exit(status)


def watch(pid):
    """Waits for the child `pid`, stopping it when its memory grows past PROGRAM_MEMORY (twice that on
    the sanitized modules); answers its wait status and whether it was stopped so."""
    limit, pause = PROGRAM_MEMORY * (2 if sanitized() else 1), 0.001
    page = os.sysconf("SC_PAGE_SIZE")
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status, False
        try:
            with open(f"/proc/{pid}/statm") as f:
                resident = int(f.read().split()[1]) * page
        except (OSError, IndexError, ValueError):
            resident = 0
        if resident > limit:
            os.kill(pid, signal.SIGKILL)
            return os.waitpid(pid, 0)[1], True
        time.sleep(pause)
        pause = min(pause * 2, 0.05)


def run_text(family, seed, text, seconds=PROGRAM_SECONDS):
    """Runs a program in a child process; answers (how it ended, the child's pid, what it printed)."""
    folder = tempfile.mkdtemp(prefix="hostile-")
    out, work = os.path.join(folder, "out"), os.path.join(folder, "run")
    os.mkdir(work)
    pid = os.fork()  # with nothing on the stack that the child's exit would undo
    if pid == 0:
        try:
            child(family, seed, text, out, work, seconds)
        except SystemExit:
            raise  # the interpreter's exit, in the child
        except BaseException:  # the program failed outside its steps: a fault of the core or the runner
            traceback.print_exc()
            sys.stderr.flush()
        os._exit(70)
    status, too_big = watch(pid)
    with open(out, errors="replace") as f:
        printed = f.read()
    shutil.rmtree(folder, ignore_errors=True)
    if too_big:
        how = "memory"
    elif os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        how = "timeout" if sig == signal.SIGALRM else signal.Signals(sig).name
    else:
        code = os.WEXITSTATUS(status)
        how = "ok" if code == 0 else "mismatch" if code == MISMATCH else f"status {code}"
    if how == "ok" and LEAK in printed:
        how = "leak"
    return how, pid, printed


LEAK = "nanobind: leaked "
REDUCED_PER_BATCH, REDUCE_SECONDS = 3, 30


def units(text):
    """A program's statements: a line with the indented lines after it."""
    out = []
    for line in text.splitlines():
        if line.startswith((" ", "\t")) and out:
            out[-1] += "\n" + line
        else:
            out.append(line)
    return out


def reduce(family, seed, text, how):
    """The program made smaller statement by statement while it still ends as `how` did, for as long as
    REDUCE_SECONDS allow: the reproducer to hand on."""
    parts = units(text)
    i = len(parts) - 1
    end = time.monotonic() + REDUCE_SECONDS * (3 if sanitized() else 1)
    while i > 0 and time.monotonic() < end:  # the first line names the hostility, and stays
        trial = parts[:i] + parts[i + 1:]
        # A program that did not end does not end in a few seconds either.
        if run_text(family, seed, "\n".join(trial) + "\n", 4 if how == "timeout" else PROGRAM_SECONDS)[0] == how:
            parts = trial
        i -= 1
    return "\n".join(parts) + "\n"


def main(argv):
    if os.environ.get("PYTHONHASHSEED") != "0":  # the same program does the same at every run
        os.execve(sys.executable, [sys.executable, *sys.argv], dict(os.environ, PYTHONHASHSEED="0"))
    sys.unraisablehook = lambda _: None  # a callback that raised in a finaliser is part of the program
    sys.setrecursionlimit(400)
    reducing = 0
    if argv[0] == "--reduce":  # the first few failures of the batch made smaller
        reducing, argv = REDUCED_PER_BATCH, argv[1:]
    if argv[0] == "--file":  # programs' texts, as edited by hand: `--file FAMILY PATH...`
        failed = False
        for path in argv[2:]:
            with open(path, encoding="utf-8") as f:
                how, pid, printed = run_text(argv[1], 0, f.read())
            print(f"{path}: {how} (process {pid})", printed, sep="\n")
            failed |= how != "ok"
        return int(failed)
    family, seeds = argv[0], [int(s) for s in argv[1:]]
    texts = {seed: program(family, seed) for seed in seeds}
    # Programs with steps at exit first, while the package is not imported here; then the package's
    # modules once for the others (not the element classes, which each program loads), which saves each
    # child importing them.
    for seed in sorted(seeds, key=lambda s: "exit" not in program_kinds(texts[s])):
        text = texts[seed]
        if "exit" not in program_kinds(text):
            importlib.import_module("tavrin.kivreport.kivrunner")
        start = time.monotonic()
        how, pid, printed = run_text(family, seed, text)
        result = {"seed": seed, "how": how, "seconds": round(time.monotonic() - start, 2), "pid": pid,
                  "kinds": program_kinds(text), "printed": printed[-3000:]}
        if how != "ok" and reducing > 0:
            reducing -= 1
            result["reduced"] = reduce(family, seed, text, how)
        print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
