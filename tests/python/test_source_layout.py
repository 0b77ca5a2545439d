"""The areas of the native core (the folders of src/core) call down, never up: the includes between
them form no cycle, so each area builds on the ones below it alone."""
import re
from pathlib import Path

CORE = Path(__file__).resolve().parents[2] / "src" / "core"


def area_includes():
    areas = {p.name for p in CORE.iterdir() if p.is_dir()}
    uses = {a: set() for a in areas}
    for f in CORE.rglob("*"):
        if f.suffix in (".h", ".cpp", ".inc") and f.relative_to(CORE).parts[0] in areas:
            area = f.relative_to(CORE).parts[0]
            for other in re.findall(r'^#include "(\w+)/', f.read_text(), re.M):
                if other in areas and other != area:
                    uses[area].add(other)
    return uses


def cycle(uses):
    """One cycle of areas, as a list that starts and ends with the same area, or None."""
    state = {}

    def visit(a, path):
        state[a] = "open"
        for b in sorted(uses[a]):
            if state.get(b) == "open":
                return path[path.index(b):] + [b]
            if b not in state and (found := visit(b, path + [b])):
                return found
        state[a] = "done"
        return None

    for a in sorted(uses):
        if a not in state and (found := visit(a, [a])):
            return found
    return None


def test_core_areas_include_each_other_without_a_cycle():
    uses = area_includes()
    assert {"value", "errors", "element", "server"} <= uses.keys()
    assert "value" in uses["server"]  # the scan sees the includes
    assert cycle(uses) is None


def test_the_cycle_finder_finds_one():
    assert cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": set()}) == ["a", "b", "c", "a"]
    assert cycle({"a": {"b"}, "b": set()}) is None


BINDINGS = CORE.parent / "bindings"


def test_every_bound_class_runs_its_methods_as_native_operations():
    # A method of a class bound with nanobind's own class_ would drop values without the release
    # pool's scope: their finalisers would then wait for the interpreter's next pending calls.
    plain = [f"{f.relative_to(BINDINGS)}:{n}" for f in BINDINGS.rglob("*.[ch]*") if f.name != "release.h"
             for n, line in enumerate(f.read_text().splitlines(), 1) if re.search(r"\bnb::class_<", line)]
    assert plain == []


def body_of(text, signature):
    """The text of the function whose definition starts with `signature` at the start of a line
    (none when there is no such function)."""
    found = re.search(rf"^{re.escape(signature)}", text, re.M)
    return text[found.start():text.index("\n}\n", found.start())] if found else "\0"


def casts_to_python(files):
    """Each cast of a native object to Python, as `file:line: argument`, except of a value made in
    place (an object of a class, a number read out of an optional): those are the Python object's own."""
    found = []
    for f in files:
        text = f.read_text()
        for m in re.finditer(r"\b(?:nb|nanobind|py)::cast\(", text):
            arg = text[m.end():m.end() + 80].split(";")[0]
            if not re.match(r"\s*(?:[A-Z]\w*\s*[({]|\*\w+\))", arg):
                found.append((f, m.start(), f"{f.name}:{text.count(chr(10), 0, m.start()) + 1}: {arg.strip()}"))
    return found


def test_elements_lists_and_dictionaries_reach_python_through_the_owning_conversions_alone():
    # Making the Python object of an element, list or dictionary may run Python code (the class
    # loaded on first use, an import hook, the collector): the conversions that do it hold what they
    # convert, by a copy of the value or an owning reference, and no other code casts a pointer.
    convert = BINDINGS / "common" / "convert.cpp"
    text = convert.read_text()
    owning = [body_of(text, "nb::object element_object(Held<Element> e)"),
              body_of(text, "nb::object field_from_value(Value v)")]
    client_nodes = BINDINGS / "tavrin" / "kivreport" / "kivrunner.cpp"  # the client tree's nodes: no elements
    stray = [where for f, at, where in casts_to_python(BINDINGS.rglob("*.[ch]*"))
             if not (f == convert and any(text.find(b) <= at < text.find(b) + len(b) for b in owning))
             and not (f == client_nodes and "rv_policy::reference" in where)]
    assert stray == []
    by_reference = [f"{f.name}: {m.group(0)}" for f in BINDINGS.rglob("*.[ch]*")
                    for m in re.finditer(r"\b(?:from_value|field_from_value|field_to_py|logging_mode_to_py)\("
                                         r"const Value &", f.read_text())]
    assert by_reference == []


def test_the_cast_check_finds_a_pointer_cast(tmp_path):
    f = tmp_path / "x.cpp"
    f.write_text("auto a = nb::cast(Traced{1});\nauto b = nb::cast(parent.get());\nauto c = nb::cast(*pid);\n")
    assert [w for _, _, w in casts_to_python([f])] == ["x.cpp:2: parent.get())"]
