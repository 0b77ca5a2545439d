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
