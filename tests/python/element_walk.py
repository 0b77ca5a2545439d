"""Run by test_element_classes.py in interpreters of its own: builds report elements and prints, as
JSON, the class of every element reachable from them through their child and element fields.

    element_walk.py classes          every element class of the package, after importing every module
    element_walk.py build MODULE.NAME [--all]   one class, built and walked; with the modules of the
                                     package that importing it loaded, and the modules of its bases
    element_walk.py server [--all]   a server's tree after requests that make every kind of element
    element_walk.py assign           every element class's instance given every other element class
                                     as its __class__, both ways of assigning it: what each did

Names to read are given on stdin (JSON list); `--all` imports every module of the package first;
`-v` prints each refused request of the server run on stderr."""
import importlib
import json
import os
import pkgutil
import sys
import tempfile
from collections.abc import Mapping

import tavrin.kivreport
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement

# Constructor arguments of the classes that have mandatory parameters.
ARGS = {"TestScript": ("l", 1), "TestOutcome": ("tc",), "SubTestOutcome": ("st",), "PlainList": ("item",)}


def import_everything():
    for info in pkgutil.walk_packages(tavrin.kivreport.__path__, "tavrin.kivreport."):
        # the launchers are scripts, and lib*.so the shared libraries beside the modules
        if ".launchers" not in info.name and not info.name.rpartition(".")[2].startswith("lib"):
            importlib.import_module(info.name)


def full_name(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def element_classes_by_name():
    """The element classes of the package that are loaded, by full name, in name order."""
    found, todo = {}, [KivReportElement]
    while todo:
        cls = todo.pop()
        for sub in cls.__subclasses__():
            if sub.__module__.startswith("tavrin.kivreport") and full_name(sub) not in found:
                found[full_name(sub)] = sub
                todo.append(sub)
    return dict(sorted(found.items()))


def element_classes():
    return list(element_classes_by_name())


def build(cls):
    try:
        return cls()
    except TypeError:
        return cls(*ARGS[cls.__name__])


def walk(root, names):
    """(path, class) of every element reachable from `root`, and the child names seen."""
    out, seen, keep, children = [], set(), [], set()

    def visit(obj, path, depth):
        if isinstance(obj, KivReportElement):
            out.append([path, full_name(type(obj))])
            if id(obj) in seen or depth > 12:
                return
            seen.add(id(obj))
            keep.append(obj)
            own = [str(n) for n in (obj.get_children() or [])]
            children.update(own)
            for name in dict.fromkeys(own + names):
                try:
                    value = getattr(obj, name)
                except AttributeError:
                    continue
                visit(value, f"{path}.{name}", depth + 1)
        elif isinstance(obj, Mapping):
            for k in sorted(obj, key=str):
                visit(obj[k], f"{path}[{k!r}]", depth + 1)
        elif isinstance(obj, (list, tuple)) or type(obj).__name__ == "_FieldList":
            for i, item in enumerate(obj):
                visit(item, f"{path}[{i}]", depth + 1)

    visit(root, "", 0)
    return out, sorted(children)


def server_tree():
    """A server object's tree after one request of each kind that makes elements."""
    from tavrin.kivreport.kivrunner import KivRunner
    work = tempfile.mkdtemp()
    os.chdir(work)
    open("l", "w").close()
    r = KivRunner(work, "task.log")
    me = {"clienthost": "h", "pid": "1"}
    r.register_client("h", "1", "none", "0")

    def req(**kw):
        return dict(me, **kw)

    outcomes = []
    def step(i):
        return req(id=str(i), index=str(i), logfilepath="l", name=f"s{i}", continue_=True)

    steps = [
        ("start_testsuite", req(name="s", submitter="u", user="u", archivefile="a.zip")),
        ("set_brix", req(path="/brix", version="1")), ("add_brix_packages", req(packages=[["core", "1.0"]])),
        ("start_setuphandler", req(name="setup", logfilepath="l")), ("stop_setuphandler", req()),
        ("start_prerunhandler", req(name="pre")), ("stop_prerunhandler", req()),
        ("start_jobrun", req()),
        ("start_testscript", req(logfilepath="l")),
        ("add_testscript_kivhandler", req(name="k", criteria="failed")),
        ("start_commonsetup", req(logfilepath="l")),
        ("start_commonsubsegment", req(name="connect")),
        ("start_teststage", step(1)), ("stop_teststage", req(result={"value": "passed"})),
        ("stop_commonsubsegment", req(result={"value": "passed"})),
        ("stop_commonsetup", req(result={"value": "passed"})),
        ("start_testcase", req(tcid="tc", logfilepath="l")),
        ("start_pretestcasehandler", req(name="p")), ("stop_pretestcasehandler", req()),
        ("start_subtest", req(subtcid="st", logfilepath="l")),
        ("start_testsegment", req(sectionid="sec", logfilepath="l")),
        ("start_teststage", step(2)),
        ("stop_teststage", req(result={"value": "failed"})),
        ("add_checkpoint", req(name="cp", result="Passed")),
        ("stop_testsegment", req()), ("stop_subtest", req()),
        ("add_userfield", req(name="owner", value="me")),
        ("abort", req(condition="crash", abortfile="/core")),
        ("pause", req(condition="c1", pausefile="p1")),
        ("start_testoutcomehandler", req(name="toh")), ("stop_testoutcomehandler", req()),
        ("start_kivhandler", req(name="kh")), ("stop_kivhandler", req()),
        ("stop_testcase", req()),
        ("stop_testscript", req()),
        ("stop_jobrun", req()),
        ("start_clean", req(logfilepath="l")), ("stop_clean", req()),
        ("start_postrunhandler", req(name="post", logfilepath="l")), ("stop_postrunhandler", req()),
        ("start_reporthandler", req(name="rep")), ("stop_reporthandler", req()),
        ("stop_testsuite", req()),
    ]
    for method, request in steps:
        try:
            getattr(r, method)(request)
            outcomes.append(f"{method}: ok")
        except Exception as err:  # the same refusals must come out in every interpreter
            outcomes.append(f"{method}: {type(err).__name__}")
            if "-v" in sys.argv: print(method, repr(err), file=sys.stderr)
    return r._kivreport, outcomes


def class_assignments():
    """{"A -> B": outcome} for every pair of distinct element classes, the base included: the error's
    type, or what was left when the assignment was taken."""
    classes = {full_name(KivReportElement): KivReportElement, **element_classes_by_name()}
    out = {}
    for src_name, src in classes.items():
        for dst_name, dst in classes.items():
            if src is dst:
                continue
            for way, assign in (("=", lambda o: setattr(o, "__class__", dst)),
                                ("object.__setattr__", lambda o: object.__setattr__(o, "__class__", dst))):
                obj = build(src)
                try:
                    assign(obj)
                    outcome = "accepted as " + full_name(type(obj))
                except Exception as err:
                    outcome = type(err).__name__
                    if type(obj) is not src:
                        outcome += ", class changed"
                    repr(obj)  # still the element it was
                out[f"{src_name} -> {dst_name} ({way})"] = outcome
    return out


def main():
    what, args = sys.argv[1], sys.argv[2:]
    if "--all" in args or what in ("classes", "assign"):
        import_everything()
    if what == "classes":
        print(json.dumps(element_classes()))
        return
    if what == "assign":
        print(json.dumps(class_assignments()))
        return
    names = json.load(sys.stdin)
    extra, imported, bases = [], [], []
    if what == "build":
        module, _, name = args[0].rpartition(".")
        cls = getattr(importlib.import_module(module), name)
        # before building: an element made later may load the module of its class on its own
        imported = sorted(m for m in sys.modules if m.startswith("tavrin.kivreport."))
        bases = sorted({b.__module__ for b in cls.__mro__})
        root = build(cls)
    else:
        root, extra = server_tree()
    found, children = walk(root, names)
    print(json.dumps({"elements": found, "children": children, "outcomes": extra, "imported": imported,
                      "bases": bases}))


if __name__ == "__main__":
    main()
