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


# --- catch-alls of the core ----------------------------------------------------------------------

CATCH_ALL = re.compile(r"^(\.\.\.|(const\s+)?std::exception\s*&\s*\w*)$")
# What a catch-all's block does with an interrupt: passes it on, throws what it caught again, keeps
# it to throw once its work is done (`interrupt_to_throw_later`), or ends the process.
PASSES_ON = re.compile(r"\b(?:before_going_on|interrupt_to_throw_later|current_exception)\(\)|\bthrow;|\b_(?:exit|Exit)\(")
LITERAL = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])+\'|//[^\n]*|/\*.*?\*/', re.S)


def block_end(text, open_at):
    """The index of the brace that closes the one at `open_at`."""
    depth = 0
    for i in range(open_at, len(text)):
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        if depth == 0:
            return i
    raise ValueError("unbalanced braces")


def swallowing_catches(source):
    """The 1-based lines of the catch-alls in `source` (C++) that may take an interrupt and go on: a
    catch of anything or of std::exception whose block does not pass interrupts on, unless its try
    block passes them on first."""
    # Literals and comments keep their length (so lines and indexes hold) but lose their braces.
    text = LITERAL.sub(lambda m: re.sub(r"[^\n]", " ", m.group()), source)
    found = []
    for t in re.finditer(r"\btry\s*\{", text):
        end = block_end(text, t.end() - 1)
        passes_first = re.match(r"\s*before_going_on\(\);", text[t.end():end]) is not None
        clause = re.compile(r"\s*catch\s*\(([^)]*)\)\s*\{")
        while c := clause.match(text, end + 1):
            end = block_end(text, c.end() - 1)
            body = source[c.end():end]
            if CATCH_ALL.match(" ".join(c.group(1).split())) and not passes_first and not PASSES_ON.search(
                    LITERAL.sub("", body)):
                found.append(source.count("\n", 0, c.start() + len(c.group()) - len(c.group().lstrip())) + 1)
    return found


def test_no_catch_all_of_the_core_goes_on_past_an_interrupt():
    # An interrupt raised by Python code reaches the core as the interpreter's error, which is a
    # std::exception: a catch-all that goes on would lose it (see before_going_on).
    swallowing = [f"{f.relative_to(CORE)}:{n}" for f in sorted(CORE.rglob("*")) if f.suffix in (".h", ".cpp", ".inc")
                  for n in swallowing_catches(f.read_text())]
    assert swallowing == []


def test_the_catch_all_check_tells_passing_from_swallowing():
    source = """
    void f() {
        try { a("{"); } catch (const std::exception &e) { log(e); }
        try { b(); } catch (const Missing &) {} catch (...) {
            // throw; in a comment does not count
        }
        try { c(); } catch (...) { before_going_on(); }
        try { d(); } catch (std::exception &) { undo(); throw; }
        try { before_going_on(); throw; } catch (const Interrupt &) {} catch (const std::exception &) {}
        try { e(); } catch (const std::system_error &) {}
    }
    """
    assert swallowing_catches(source) == [3, 4]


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
    # convert, by a copy of the value or an owning reference, and no other code casts a pointer. They
    # cast through `python_object`, which answers the object made meanwhile, if any, and no other code
    # calls it.
    convert = BINDINGS / "common" / "convert.cpp"
    text = convert.read_text()
    owning = [body_of(text, "nb::object element_object(Held<Element> e)"),
              body_of(text, "nb::object field_from_value(Value v)")]
    cast = body_of(text, "template <class T> nb::object python_object(T *o, nb::rv_policy policy)")
    assert [m.start() for m in re.finditer(r"\bpython_object\(", text)
            if not any(text.find(b) <= m.start() < text.find(b) + len(b) for b in owning + [cast])] == []
    owning = [cast]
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
