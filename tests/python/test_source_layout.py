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


# --- catch-alls of the core ----------------------------------------------------------------------

# The names under which a core source may catch everything that the interpreter's error is: the
# standard base in any spelling, and any alias the core gives it.
STD_EXCEPTION = r"(?:::\s*)?std\s*::\s*exception"
ALIASES = (re.compile(rf"\busing\s+(\w+)\s*=\s*(?:const\s+)?{STD_EXCEPTION}\s*;"),
           re.compile(rf"\btypedef\s+(?:const\s+)?{STD_EXCEPTION}\s+(\w+)\s*;"),
           re.compile(rf"\busing\s+{STD_EXCEPTION.replace('exception', '(exception)')}\s*;"),
           re.compile(r"\busing\s+namespace\s+(?:::\s*)?std\s*;()"))


def catch_all_names(sources):
    """What a catch clause may name to take any std::exception, given every source of the core."""
    names = {"std::exception"}
    for text in sources:
        for alias in ALIASES:
            names.update(m.group(1) or "exception" for m in alias.finditer(text))
    return names


def caught_type(clause):
    """The type that a catch clause names, without cv-qualifiers, reference, parameter name or
    leading scope: `const ::std::exception &e` and `std::exception const&` are both std::exception."""
    text = re.sub(r"\b(?:const|volatile)\b", " ", clause.replace("&", " ").replace("*", " "))
    words = re.sub(r"\s*::\s*", "::", text).split()
    if len(words) > 1 and re.fullmatch(r"\w+", words[-1]):
        words = words[:-1]  # the parameter's name
    return "".join(words).removeprefix("::")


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


def swallowing_catches(source, catch_alls=frozenset({"std::exception"})):
    """The 1-based lines of the catch-alls in `source` (C++) that may take an interrupt and go on: a
    catch of anything or of std::exception (any name in `catch_alls`) whose block does not pass
    interrupts on, unless its try block is only the test of what is being handled (`before_going_on();
    throw;`), which has thrown any interrupt on before a clause can take it."""
    # Literals and comments keep their length (so lines and indexes hold) but lose their braces.
    text = LITERAL.sub(lambda m: re.sub(r"[^\n]", " ", m.group()), source)
    found = []
    for t in re.finditer(r"\btry\s*\{", text):
        end = block_end(text, t.end() - 1)
        passes_first = re.fullmatch(r"\s*before_going_on\(\);\s*throw;\s*", text[t.end():end]) is not None
        clause = re.compile(r"\s*catch\s*\(([^)]*)\)\s*\{")
        while c := clause.match(text, end + 1):
            end = block_end(text, c.end() - 1)
            body = source[c.end():end]
            kind = caught_type(c.group(1))
            if (kind == "..." or kind in catch_alls) and not passes_first and not PASSES_ON.search(
                    LITERAL.sub("", body)):
                found.append(source.count("\n", 0, c.start() + len(c.group()) - len(c.group().lstrip())) + 1)
    return found


def test_no_catch_all_of_the_core_goes_on_past_an_interrupt():
    # An interrupt raised by Python code reaches the core as the interpreter's error, which is a
    # std::exception: a catch-all that goes on would lose it (see before_going_on).
    files = [f for f in sorted(CORE.rglob("*")) if f.suffix in (".h", ".cpp", ".inc")]
    names = catch_all_names(f.read_text() for f in files)
    swallowing = [f"{f.relative_to(CORE)}:{n}" for f in files for n in swallowing_catches(f.read_text(), names)]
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
        try { g(); } catch (std::exception const &) { log(); }
        try { h(); } catch (const ::std::exception &e) { log(e); }
        try { i(); } catch (const std :: exception&) {}
        try { before_going_on(); j(); } catch (...) { log(); }
        try { k(); } catch (const Any &) { log(); }
        try { l(); } catch (const Anything &) { log(); }
    }
    """
    names = catch_all_names(["namespace kiv { using Any = const ::std::exception; }"])
    assert swallowing_catches(source, names) == [3, 4, 11, 12, 13, 14, 15]
    assert catch_all_names(["typedef std::exception E;", "using std::exception;"]) == {"std::exception", "E", "exception"}
    assert caught_type("std::exception const& e") == caught_type("const ::std::exception &") == "std::exception"


def binding_sources():
    """(path, text) of every binding source but the release pool's own, which defines the guards."""
    return [(f.relative_to(BINDINGS), f.read_text()) for f in sorted(BINDINGS.rglob("*.[ch]*"))
            if f.name not in ("release.h", "release.cpp")]


# The fields of a type that hold data, not a function that the interpreter calls.
TYPE_DATA = {"tp_name", "tp_doc", "tp_flags", "tp_basicsize", "tp_itemsize", "tp_dictoffset", "tp_weaklistoffset",
             "tp_base", "tp_bases", "tp_dict"}


def unguarded_entry_points(sources):
    """The places in `sources` ((name, text) pairs) that hand the interpreter a slot without the native
    operation's guard, or take back the names that the header of guarded forms gives nanobind's
    (tests/python/test_guarded_bindings.py shows that every other unguarded form fails to compile), as
    "name:line: what"."""
    found = []
    for name, text in sources:
        for n, line in enumerate(text.splitlines(), 1):
            plain = [f"#undef {m}" for m in re.findall(r"^\s*#\s*undef\s+(class_|def\w*)\b", line)]
            for slot, fn in re.findall(r"\{\s*Py_tp_(\w+)\s*,\s*\(void\s*\*\)\s*([\w:<>]+)", line):
                if slot != "traverse" and not re.match(r"(kiv::py::|py::)?guarded_", fn):
                    plain.append(f"Py_tp_{slot} {fn}")
            # A slot set by hand in a type (or its mapping, sequence, number... table): the poisoned slot
            # ids cannot, but a field can. The element deallocation opens its own operation.
            for field in re.findall(r"(?:->|\.)\s*((?:tp|mp|sq|nb|am|bf)_\w+)\s*=(?!=)", line):
                if field not in TYPE_DATA and (field, name) != ("tp_dealloc", Path("common/element_binding.cpp")):
                    plain.append(f"{field} =")
            found += [f"{name}:{n}: {p}" for p in plain]
    return found


def test_every_entry_point_runs_as_a_native_operation():
    # The compiler holds module functions to py::def, free-standing functions to py::function, and
    # classes to py::class_ (whose methods, properties and deallocation take the guard); what it
    # cannot see: a clear slot goes through guarded_clear, and the element and view deallocations
    # open their own operation.
    assert unguarded_entry_points(binding_sources()) == []
    core_made = (BINDINGS / "common" / "element_binding.cpp").read_text()
    assert re.search(r"void core_made_dealloc\(PyObject \*self\) \{\s*NativeOp op;", core_made)


def test_the_entry_point_check_finds_each_unguarded_form():
    source = """
        #undef def
        # undef def_static
        #undef class_
        NB_MODULE(mod, mm) {
            kiv::py::def(mm, "g", &g);
        }
        PyType_Slot slots[] = {{Py_tp_traverse, (void *)trav}, {Py_tp_clear, (void *)my_clear},
                               {Py_tp_clear, (void *)kiv::py::guarded_clear<my_clear>}};
        void take(PyTypeObject *tp) { tp->tp_dealloc = mine; if (tp->tp_iter == it) tp->tp_flags = 0; }
        void more(PyTypeObject &t) { t.tp_setattro = set; t.tp_as_mapping->mp_subscript = get; }
    """
    assert [f.split(": ", 1)[1] for f in unguarded_entry_points([(Path("x.cpp"), source)])] == [
        "#undef def", "#undef def_static", "#undef class_", "Py_tp_clear my_clear", "tp_dealloc =",
        "tp_setattro =", "mp_subscript =",
    ]


def chained_members(header, cls):
    """The names of the members of class `cls` in `header` (C++) that answer the object itself: the
    members that a binding chains, `def...` among them."""
    text = LITERAL.sub(lambda m: re.sub(r"[^\n]", " ", m.group()), header)
    start = re.search(rf"\bclass {cls}\s*:[^{{;]*\{{", text)
    body = text[start.end() - 1:block_end(text, start.end() - 1)]
    return set(re.findall(rf"\b{cls}\s*&\s*(\w+)\s*\(", body))


# Members of nanobind's class_ that chain but make no function.
NOT_A_FUNCTION = {"freeze"}


def unguarded_members(nb_headers, guarded_header):
    """The members of nanobind's class_ and module_ (given their headers' texts, in
    `{"class_": ..., "module_": ...}`) that make a function and that the header of guarded forms
    (`guarded_header`, its text) neither gives a guarded form, under the same name in the binding
    sources, nor poisons."""
    poisoned = {w for line in re.findall(r"^#pragma GCC poison (.*)$", guarded_header, re.M) for w in line.split()}
    lacking = []
    for cls, header in nb_headers.items():
        for name in sorted(chained_members(header, cls) - NOT_A_FUNCTION):
            guarded = f"guarded_{name}"
            renamed = re.search(rf"^#define {name} {guarded}$", guarded_header, re.M)
            form = rf"\b{guarded}\(nb::module_ &" if cls == "module_" else rf"\bguarded_class_ &{guarded}\("
            defined = re.search(form, guarded_header)
            if name not in poisoned and not (renamed and defined):
                lacking.append(f"{cls}::{name}")
    return lacking


def nanobind_headers():
    import nanobind
    include = Path(nanobind.include_dir()) / "nanobind"
    return {"class_": (include / "nb_class.h").read_text(), "module_": (include / "nb_types.h").read_text()}


def test_the_guarded_class_guards_every_way_of_binding_a_function():
    # Each member of nanobind's class_ (or module_) that makes a function is either replaced, in the
    # binding sources, by one that adds the guard, or poisoned: one that nanobind adds is noticed here.
    release_h = (BINDINGS / "common" / "release.h").read_text()
    headers = nanobind_headers()
    assert {"def", "def_static", "def_prop_ro", "def_rw_static"} <= chained_members(headers["class_"], "class_")
    assert unguarded_members(headers, release_h) == []
    assert re.search(r"^#define class_ guarded_class_$", release_h, re.M)
    assert re.search(r"guarded_class_\(Args && ?\.\.\.args\)[^{]*\{\s*guard_deallocation\(\*this\);", release_h)


def test_the_member_check_notices_one_that_the_guarded_class_lacks():
    release_h = (BINDINGS / "common" / "release.h").read_text()
    headers = nanobind_headers()
    grown = headers["class_"].replace("NB_INLINE class_ &freeze() {",
                                      "class_ &def_new(int) { return *this; }\n    NB_INLINE class_ &freeze() {")
    assert unguarded_members({**headers, "class_": grown}, release_h) == ["class_::def_new"]
    # A guarded form that the binding sources do not see under nanobind's name guards nothing.
    assert unguarded_members(headers, release_h.replace("#define def_rw guarded_def_rw\n", "")) == ["class_::def_rw"]
    assert unguarded_members(headers, release_h.replace("#define def guarded_def\n", "")) == [
        "class_::def", "module_::def"]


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
    # calls it. The compiler refuses any other conversion of a tree object's pointer to Python but
    # `cast_tree_object`, which only `python_object` calls.
    convert = BINDINGS / "common" / "convert.cpp"
    text = convert.read_text()
    owning = [body_of(text, "nb::object element_object(Held<Element> e)"),
              body_of(text, "nb::object field_from_value(Value v)")]
    cast = body_of(text, "template <class T> nb::object python_object(T *o, nb::rv_policy policy)")
    assert [m.start() for m in re.finditer(r"\bpython_object\(", text)
            if not any(text.find(b) <= m.start() < text.find(b) + len(b) for b in owning + [cast])] == []
    assert [f"{f.name}: {m.start()}" for f in BINDINGS.rglob("*.[ch]*") if f.name != "release.h"
            for m in re.finditer(r"\bcast_tree_object\(", f.read_text())
            if not (f == convert and text.find(cast) <= m.start() < text.find(cast) + len(cast))] == []
    assert "cast_tree_object(" in cast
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
