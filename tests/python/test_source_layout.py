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


def binding_sources():
    """(path, text) of every binding source but the release pool's own, which defines the guards."""
    return [(f.relative_to(BINDINGS), f.read_text()) for f in sorted(BINDINGS.rglob("*.[ch]*"))
            if f.name not in ("release.h", "release.cpp")]


def unguarded_entry_points(sources):
    """The places in `sources` ((name, text) pairs) that hand the interpreter a function, property or
    slot without the native operation's guard, as "name:line: what"."""
    found = []
    for name, text in sources:
        modules = set(re.findall(r"NB_MODULE\(\s*\w+\s*,\s*(\w+)\s*\)", text))
        modules |= set(re.findall(r"nb::module_\s*&\s*(\w+)", text))
        for n, line in enumerate(text.splitlines(), 1):
            plain = [f"{m}.def(" for m in sorted(modules) if re.search(rf"\b{m}\s*\.\s*def\s*\(", line)]
            plain += re.findall(r"\bnb::cpp_function\s*\(", line)
            plain += re.findall(r"\bdef_\w+_static\s*\(", line)  # no guarded form: not for the package
            for slot, fn in re.findall(r"\{\s*Py_tp_(\w+)\s*,\s*\(void\s*\*\)\s*([\w:<>]+)", line):
                if slot != "traverse" and not re.match(r"(kiv::py::|py::)?guarded_", fn):
                    plain.append(f"Py_tp_{slot} {fn}")
            if re.search(r"\btp_dealloc\s*=(?!=)", line) and name != Path("common/element_binding.cpp"):
                plain.append("tp_dealloc =")
            found += [f"{name}:{n}: {p}" for p in plain]
    return found


def test_every_entry_point_runs_as_a_native_operation():
    # Module functions go through py::def, free-standing functions through py::function, classes
    # through py::class_ (whose methods, properties and deallocation take the guard), a clear slot
    # through guarded_clear; the element and view deallocations open their own operation.
    assert unguarded_entry_points(binding_sources()) == []
    core_made = (BINDINGS / "common" / "element_binding.cpp").read_text()
    assert re.search(r"void core_made_dealloc\(PyObject \*self\) \{\s*NativeOp op;", core_made)


def test_the_entry_point_check_finds_each_unguarded_form():
    source = """
        NB_MODULE(mod, mm) {
            mm.def("f", &f);
            kiv::py::def(mm, "g", &g);
            auto h = nb::cpp_function([] {});
            cls.def_prop_ro_static("p", &p);
        }
        void more(nb::module_ &other) { other.def("k", &k); }
        PyType_Slot slots[] = {{Py_tp_traverse, (void *)trav}, {Py_tp_clear, (void *)my_clear},
                               {Py_tp_clear, (void *)kiv::py::guarded_clear<my_clear>}};
        void take(PyTypeObject *tp) { tp->tp_dealloc = mine; }
    """
    assert [f.split(": ", 1)[1] for f in unguarded_entry_points([(Path("x.cpp"), source)])] == [
        "mm.def(", "nb::cpp_function(", "def_prop_ro_static(", "other.def(", "Py_tp_clear my_clear", "tp_dealloc =",
    ]


def test_the_guarded_class_guards_every_way_of_binding_a_function():
    # nanobind's class_ members that make a function; each must be replaced by one that adds the guard.
    release_h = (BINDINGS / "common" / "release.h").read_text()
    members = set(re.findall(r"class_ &(def\w*)\(", release_h))
    assert members == {"def", "def_static", "def_prop_ro", "def_prop_rw", "def_ro", "def_rw"}
    assert re.search(r"class_\(Args && ?\.\.\.args\)[^{]*\{\s*guard_deallocation\(\*this\);", release_h)
