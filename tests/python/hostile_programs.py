"""Random programs over the element classes whose Python callbacks change what the core is walking.

A program is Python text made from a seed alone, so a failing seed prints the same program again. Every
step is one call of a native operation, made through `step(lambda: ...)`; its arguments or the fields it
reads carry hostile objects: a `__del__`, `__eq__`, `__hash__`, `__bool__`, `__str__`, `__repr__`, a
property or a subclass override that clears, replaces or extends the list or field being walked, deletes
the element's field, drops the last reference to an element, runs the same operation again or raises.

Three families:

- `fields`: fields, list and dictionary views of one element. The same text runs on a `Plain` object
  (a namespace with plain lists and dicts) and must give the same outcome at every step and the same
  fields at the end.
- `holders`: the holders that look up by id, their `add_*`, `set_args`, `set_vantaextra`,
  `start_logfile`, `PlainList`, `JobRun.add_testscript`, text forms and XML of element trees whose
  names, ids and fields are hostile. No model: a step may raise any Python error but must not crash.
- `server`: a run recorded through a server object used in-process (as the `local` fixture makes it),
  with hostile values planted in its tree, then its report writers and queries.

Run as a program, `python hostile_programs.py FAMILY SEED...` runs each seed's program in turn in a
folder of its own, printing `begin SEED` before it and `end SEED ok` or `end SEED mismatch ...` after
it, so that a parent sees which program a crash took down.
"""
import gc
import os
import random
import sys
import tempfile
from collections.abc import Mapping, MutableSequence

FAMILIES = ("fields", "holders", "server")


# --- hostile objects ------------------------------------------------------------------------------

class Budget:
    """How many callbacks a program may still run: each act runs while there is budget, so an act that
    re-enters the operation it interrupts ends."""
    left = 0


def act(*fns):
    """Runs `fns` in turn while the program's budget lasts; what they raise goes on to the caller."""
    if Budget.left <= 0:
        return
    Budget.left -= 1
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


class Plain:
    """The model of an element for the `fields` family: a namespace of plain values."""


def plain(value, depth=0):
    """An outcome as plain data that calls no hostile method: views as lists and dicts, hostile objects
    and elements by name."""
    if depth > 20:
        return "..."
    if isinstance(value, _Tagged):
        return f"<{type(value).__name__}{value.n}>"
    if isinstance(value, Id):
        return f"<Id {str.__str__(value)}>"
    if isinstance(value, (str, int, float, type(None))):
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
            if isinstance(err, SystemError):
                raise  # a binding returned without its error set: a fault, never an outcome
            result = ("raised", type(err).__name__)
        self.outcomes.append((len(self.outcomes), result, compare))

    def fields(self, t, names):
        self.outcomes.append(("fields", {n: plain(getattr(t, n, "<missing>")) for n in names.split()}, True))

    def compared(self):
        return [o[:2] for o in self.outcomes if o[2]]


# --- generation -----------------------------------------------------------------------------------

class Gen:
    """The random choices of one program."""
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.finalisers, self.max_finalisers = 0, 1000

    def pick(self, seq):
        return self.r.choice(list(seq))

    def chance(self, p):
        return self.r.random() < p

    def acts(self, pool):
        """One or two acts of `pool` (texts of calls), as arguments of a hostile object."""
        return ", ".join(f"lambda: {self.pick(pool)}" for _ in range(self.r.randint(1, 2)))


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
    ]
    return g.pick(choices)


FIELD_SETS = ("setattr(t, 'l', [1, 'a', None, 2])", "setattr(t, 'd', {'a': 1, 'b': 'x', 'k0': None})",
              "(setattr(t, 'l', list(range(5))), setattr(t, 'd', dict.fromkeys('abc', 0)))")


def gen_fields(seed):
    g = Gen(seed)
    # The interpreter releases a container's items in an order of its own (a list from its end), which
    # the core need not share: a program compared with the model has one finaliser at most.
    compared = g.chance(0.75)
    if compared:
        g.max_finalisers = 1
    target = g.pick(["KivReportElement", "XRef", "SubElement"])
    lines = [f"# fields program, seed {seed}", f"COMPARED = {compared}", f"t = TARGET({target!r})",
             "t.l, t.d, t.x = [1, 2, 'a', 3], {'a': 1, 'b': 2, 'c': 'x'}, 'v'"]
    pool = field_acts()
    for _ in range(g.r.randint(4, 14)):
        # Fields that a callback deleted come back now and then, so that most steps reach a view.
        if g.chance(0.25):
            lines.append(f"step(lambda: {g.pick(FIELD_SETS)})")
        text = field_step(g, pool)
        # A callback may run the step it interrupts again, as far as the budget goes (not a doubling,
        # which would grow the list past any memory in that many runs).
        if g.chance(0.15) and not text.startswith("imul"):
            pool = pool + (text,)
        lines.append(f"step(lambda: {text})")
    lines.append("fields(t, 'l d x')")
    # The element's own text forms and XML have no model: they must only not crash, and come last, as
    # their callbacks change the element.
    lines.append("if ELEMENT:")
    acts = ", ".join(f"lambda: {g.pick(pool)}" for _ in range(2))
    for _ in range(g.r.randint(1, 3)):
        # Keys are texts in the core, so a key's text form runs where the interpreter would hash it.
        lines.append("    step(lambda: " + g.pick([
            "repr(t)", "xml(t)", "compact(t)", "t.get_attrs()", "dom(t)", f"t.d.__setitem__(OnText({acts}), 1)",
            f"OnText({acts}) in t.d", f"t.d.get(Id('a', {acts}))", f"t.d.pop(Id('b', {acts}), None)",
            f"t.d.update({{Id('c', {acts}): 2}})",
            f"setattr(t, 'd', {{Id('a', {acts}): OnText({acts})}})"]) + ", False)")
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
           f"repr({other})", f"xml({other})")
    return tuple(g.pick(local if g.chance(0.8) else far) for _ in range(g.r.randint(1, 2)))


def hostile_value(g, acts):
    fns = ", ".join(f"lambda: {a}" for a in acts)
    return g.pick([f"OnDel({fns})", f"OnText({fns})", f"OnEq(False, {fns})", f"OnEq(True, {fns})",
                   f"OnBool(True, {fns})", f"OnClass({fns})", f"OnHash({fns})", f"Id('c1', on_del=({fns},))"])


def gen_holders(seed):
    g = Gen(seed)
    lines = [f"# holders program, seed {seed}"]
    for name, (make, _) in HOLDERS.items():
        lines.append(f"W[{name!r}] = {make}")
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
    for _ in range(g.r.randint(3, 10)):
        h = g.pick(HOLDERS)
        field = g.pick(HOLDERS[h][1])
        op = g.pick(HOLDERS[h][1][field])
        plain_id = repr(g.pick(["c1", "c15", "new", "x"]))
        pattern = g.r.randint(0, 4)
        # The operation as the callback re-enters it: plain values, so that the budget bounds it.
        op_text = f"W[{h!r}].{op.format(id=plain_id, v=repr('n'))}"
        acts = holder_acts(g, h, field, op_text)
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
        else:  # an element that names itself or another one, then a walk
            lines.append(f"step(lambda: setattr(W[{h!r}], {g.pick(['name', 'tag'])!r}, W[{g.pick(HOLDERS)!r}]))")
            lines.append(f"step(lambda: {g.pick(WALKS).format(h=repr(h), o=repr(g.pick(HOLDERS)))})")
        if own and g.chance(0.3):  # the subclass's overrides run inside the core's operations
            lines.append("step(lambda: " + g.pick([
                "W['own'].start_logfile('/x.log')", "W['own'].get_logfilepath()", "W['own'].get_logging_mode()",
                "W['own'].ctx_name()", "xml(W['own'])", "repr(W['own'])", "W['own'].get_attrs()"]) + ")")
        if g.chance(0.1):
            lines.append(f"W.pop({h!r}, None)")
    lines.append("step(lambda: [(repr(e), xml(e)) for e in list(W.values())])")
    return "\n".join(lines) + "\n"


# A run as the `play` of the report tests records it: a suite, a job run, a script with a common
# setup, test cases with sections, steps and subtests.
RUN = """\
call('start_testsuite', req(name='job1', submitter='sub', user='usr', archivefile='a.zip'))
call('start_jobrun', req())
call('start_testscript', req(logfilepath='l', taskid='T1'))
call('start_commonsetup', req(logfilepath='l'))
call('start_commonsubsegment', req(name='cs', logfilepath='l'))
call('stop_commonsubsegment', req(result={'value': 'passed'}))
call('stop_commonsetup', req(result={'value': 'passed'}))
for i in range(3):
    call('start_testcase', req(tcid=f'tc{i}', logfilepath='l', name=f'case {i}'))
    call('start_testsegment', req(sectionid='setup', logfilepath='l'))
    call('start_teststage', req(id='s1', index='1', logfilepath='l', name='outer', continue_=True))
    call('stop_teststage', req(result={'value': 'passed'}))
    call('stop_testsegment', req(result={'value': 'passed'}))
    call('start_subtest', req(subtcid='sub1', logfilepath='l'))
    call('stop_subtest', req(result={'value': 'failed'}))
    call('stop_testcase', req(result={'value': 'passed'}))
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
    lines = [f"# server program, seed {seed}", RUN.rstrip()]
    for _ in range(g.r.randint(1, 4)):
        acts = ", ".join(f"lambda: {g.pick(SERVER_ACTS)}" for _ in range(g.r.randint(1, 2)))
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
        lines.append("call('stop_testscript', req())")
        if g.chance(0.7):
            lines.append("call('stop_jobrun', req())")
    for _ in range(g.r.randint(2, 5)):
        query = g.pick(QUERIES)
        lines.append(f"AGAIN.append(lambda: r.{query}); step(lambda: r.{query}); AGAIN.clear()")
    lines.append("step(lambda: r.stop_open_contexts(req()))")
    return "\n".join(lines) + "\n"


GENERATORS = {"fields": gen_fields, "holders": gen_holders, "server": gen_server}


def program(family, seed):
    """The text of the program of `family` made from `seed`."""
    return GENERATORS[family](seed)


# --- running --------------------------------------------------------------------------------------

def _namespace(record, **more):
    """What a program's text sees."""
    from tavrin.kivreport import LoggingMode, _package
    from tavrin.kivreport.infra import XRef
    from tavrin.kivreport.testscript import TestScript
    from tavrin.kivreport.testscript.testoutcome import TestOutcome
    from tavrin.kivreport.testscript.testsegment import TestSegment
    from tavrin.kivreport.testscript.teststage import TestStage
    from tavrin.kivreport.testsuite.jobrun import JobRun
    from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
    from tavrin.kivreport.toplevel.plainlist import PlainList
    import xml.etree.ElementTree as ET

    class SubElement(KivReportElement):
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

    ns = dict(
        named=named, iadd=iadd, imul=imul, ior=ior, gc=gc, act=act, boom=boom, OnDel=OnDel, OnEq=OnEq,
        OnText=OnText, OnBool=OnBool, OnHash=OnHash,
        OnClass=OnClass, Id=Id, W={}, step=record.step, fields=record.fields, xml=_package._pretty_xml,
        compact=_package._compact_xml, dom=dom, LoggingMode=LoggingMode, XRef=XRef, TestScript=TestScript,
        TestOutcome=TestOutcome, TestSegment=TestSegment, TestStage=TestStage, JobRun=JobRun,
        KivReportElement=KivReportElement, PlainList=PlainList, SubElement=SubElement, HSegment=HSegment,
        HStage=HStage, HOutcome=HOutcome)
    # The subclasses' overrides act on the program's elements.
    for cls in (HSegment, HStage, HOutcome):
        cls.hostile = (lambda: ns["W"].clear(), lambda: ns["W"].get("seg") and ns["W"]["seg"].teststages.clear())
    ns.update(more)
    return ns


def run_fields(text, on_element):
    record = Record()

    def target(name):
        if not on_element:
            return Plain()
        return ns[name]()

    ns = _namespace(record, TARGET=target, ELEMENT=on_element)
    Budget.left = 40
    _Tagged.count = 0
    exec(compile(text, "<program>", "exec"), ns)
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


def run_program(family, seed, text=None):
    """Runs one program (by default the seed's); answers None, or what differed from the model."""
    text = program(family, seed) if text is None else text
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
    with tempfile.TemporaryDirectory() as folder:
        here = os.getcwd()
        os.chdir(folder)  # whatever a program writes stays in its own folder
        extra = {}
        if family == "server":
            r = local_runner(folder)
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

            extra = dict(r=r, call=call, req=req, suite=suite, script=script, tc=tc, sec=sec, stage=stage,
                         common=common, AGAIN=again, again=rerun)
        ns = _namespace(record, **extra)
        Budget.left = 40
        _Tagged.count = 0
        try:
            exec(compile(text, "<program>", "exec"), ns)
        finally:
            if family == "server":
                ns["r"].terminate_server()
            ns.clear()
            gc.collect()
            os.chdir(here)
    if os.environ.get("HOSTILE_VERBOSE"):
        for o in record.outcomes:
            print(o)
    return None


def main(argv):
    sys.unraisablehook = lambda _: None  # a callback that raised in a finaliser is part of the program
    sys.setrecursionlimit(400)
    if argv[0] == "--file":  # a program's text, as edited by hand: `--file FAMILY PATH`
        with open(argv[2], encoding="utf-8") as f:
            outcome = run_program(argv[1], 0, f.read())
        print("ok" if outcome is None else "mismatch " + outcome)
        return 0
    family, seeds = argv[0], [int(s) for s in argv[1:]]
    for seed in seeds:
        print("begin", seed, flush=True)
        outcome = run_program(family, seed)
        print("end", seed, "ok" if outcome is None else "mismatch " + outcome, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
