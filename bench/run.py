"""End-to-end benchmark figures, each as a ratio against a baseline measured in the same run.

Sections register themselves in SECTIONS; `python bench/run.py [name...]` runs all or some of them.
"""
import sys
import timeit

SECTIONS = {}


def section(fn):
    SECTIONS[fn.__name__] = fn
    return fn


def best_of(stmt, number, repeat=5):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def report(name, ours, base, unit="s"):
    scale = 1e6 if unit == "us" else 1
    print(f"{name:<44} ours {ours * scale:10.3f} {unit}  baseline {base * scale:10.3f} {unit}  "
          f"ratio {base / ours:6.2f}x")


def reference_validate(args_def, restrict=False, **kwargs):
    """The checking algorithm written plainly in Python: the baseline."""
    accepted = []
    for entry in args_def:
        name, mand, types = entry[0], entry[1], entry[2]
        valid = entry[3] if len(entry) > 3 else None
        mkeys = entry[4] if len(entry) > 4 else None
        accepted.append(name)
        if mand in ("m", "1", 1) and name not in kwargs:
            raise KeyError(name)
        if name not in kwargs or kwargs[name] is None:
            continue
        if isinstance(types, str) and (types == "*" or types.lower() == "any"):
            continue
        value = kwargs[name]
        if isinstance(types, list):
            if not any(isinstance(value, t) for t in types):
                raise TypeError(name)
        elif not isinstance(value, types):
            raise TypeError(name)
        if isinstance(value, dict):
            if valid is not None:
                for k in value:
                    if k not in valid:
                        raise KeyError(k)
            if mkeys is not None:
                for k in mkeys:
                    if k not in value:
                        raise KeyError(k)
        if isinstance(value, str) and valid is not None and value not in valid:
            raise ValueError(value)
    if restrict:
        for k in kwargs:
            if k not in accepted:
                raise KeyError(k)


@section
def argschecker():
    from tavrin.kivreport.utils.argschecker import ArgsChecker
    defs = [("tcid", 1, str), ("name", 0, str), ("description", 0, str),
            ("result", 0, str, ["passed", "failed", "errored"]),
            ("userField", 0, [dict], ["name", "value"], ["name"]), ("pid", 1, [str, int]), ("clienthost", 1, str)]
    kw = dict(tcid="testcase2", name="Test case two", result="passed", userField={"name": "b", "value": "1"},
              pid="4242", clienthost="host1")
    ours = best_of(lambda: ArgsChecker.validate(defs, True, **kw), 20000)
    base = best_of(lambda: reference_validate(defs, True, **kw), 20000)
    report("validate a typical request (Python caller)", ours, base, "us")


@section
def value_text():
    import datetime
    from tavrin.kivreport._package import _value_repr
    value = {"passed": 10, "failed": 2, "rate": 83.33333333333333, "name": "suite 'nightly'",
             "start": datetime.datetime(2026, 12, 17, 4, 5, 6, 789), "tags": ["a", "b", 3.5, None]}
    ours = best_of(lambda: _value_repr(value), 20000)
    base = best_of(lambda: repr(value), 20000)
    report("repr of a typical dict (incl. conversion)", ours, base, "us")


if __name__ == "__main__":
    wanted = sys.argv[1:] or list(SECTIONS)
    for name in wanted:
        SECTIONS[name]()
