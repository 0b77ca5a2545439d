"""The binding sources reach nanobind through the header of guarded forms alone (common/release.h),
which the build includes first in each of them: every unguarded way to hand the interpreter a
function, and every conversion of a tree object's pointer outside the owning conversions, fails to
compile there. Each row compiles a small binding source with the flags of a real one."""
import json
import os
import re
import shlex
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "dev"
BINDINGS = ROOT / "src" / "bindings"
GUARDED_HEADER = BINDINGS / "common" / "release.h"


def compile_commands():
    return json.loads((BUILD / "compile_commands.json").read_text())


FRAME = """\
#include "common/release.h"
{head}
#include "common/convert.h"
#include "element/element.h"
#include "value/value.h"

namespace nb = nanobind;
namespace py = kiv::py;

struct Thing {{
    int x = 0;
}};
enum class Color {{ Red }};
int thing_clear(PyObject *) {{ return 0; }}

NB_MODULE(snippet, m) {{
{body}
}}
"""

POISONED = 'attempt to use poisoned "{}"'
NO_GUARDED_MEMBER = "has no member named 'guarded_def"
TREE_OBJECT = "reaches Python only through element_object or field_from_value"

# (id, text before the module, the module's body, what the compiler says). The first row is every
# guarded form, which compiles: so each other row fails for what it does, not for the frame.
ROWS = [
    ("guarded forms", "", """
        py::def(m, "f", [] {});
        py::class_<Thing>(m, "Thing")
            .def(nb::init<>())
            .def("f", [](Thing &) {})
            .def_static("g", [] {})
            .def_prop_ro("p", [](Thing &t) { return t.x; })
            .def_prop_rw("q", [](Thing &t) { return t.x; }, [](Thing &t, int v) { t.x = v; })
            .def_ro("r", &Thing::x)
            .def_rw("s", &Thing::x)
            .def("owner", [](kiv::Element &e) { return kiv::py::element_object(kiv::Held<kiv::Element>(&e)); });
        nb::object f = py::function([] {});
        static PyType_Slot slots[] = {{Py_tp_traverse, nullptr}, {Py_tp_clear, (void *)py::guarded_clear<thing_clear>},
                                      {Py_tp_doc, (void *)"doc"}, {0, nullptr}};
        nb::object e = nb::cast(Thing{});
        nb::enum_<Color>(m, "Color").value("Red", Color::Red);
    """, None),
    ("module def", "", 'm.def("f", [] {});', NO_GUARDED_MEMBER),
    ("module def on the next line", "", 'm\n        .def("f", [] {});', NO_GUARDED_MEMBER),
    ("module held as auto", "", 'auto mm = m;\n        mm.def("f", [] {});', NO_GUARDED_MEMBER),
    ("module imported", "", 'nb::module_::import_("os").def("f", [] {});', NO_GUARDED_MEMBER),
    ("nanobind's class", "", 'nb::class_<Thing>(m, "Thing");', "'guarded_class_' is not a member of 'nb'"),
    ("nanobind's class spelled out", "", 'nanobind::class_<Thing> c(m, "Thing");',
     "'guarded_class_' is not a member of 'nanobind'"),
    ("enumeration's method", "", 'nb::enum_<Color>(m, "Color").def("f", [](Color) {});', NO_GUARDED_MEMBER),
    ("static property", "", 'py::class_<Thing>(m, "Thing").def_prop_ro_static("p", [](nb::handle) { return 1; });',
     POISONED.format("def_prop_ro_static")),
    ("cpp_function spelled out", "", "nanobind::cpp_function([] {});", POISONED.format("cpp_function")),
    ("cpp_function_def", "", 'nb::cpp_function_def([] {}, nb::scope(m), nb::name("f"));',
     POISONED.format("cpp_function_def")),
    ("mapping slot", "", "static PyType_Slot s[] = {{Py_mp_subscript, nullptr}, {0, nullptr}};",
     POISONED.format("Py_mp_subscript")),
    ("sequence slot", "", "static PyType_Slot s[] = {{Py_sq_item, nullptr}, {0, nullptr}};",
     POISONED.format("Py_sq_item")),
    ("number slot", "", "static PyType_Slot s[] = {{Py_nb_bool, nullptr}, {0, nullptr}};",
     POISONED.format("Py_nb_bool")),
    ("method table", "", 'static PyMethodDef methods[] = {{"f", nullptr, METH_NOARGS, nullptr}, {}};',
     POISONED.format("PyMethodDef")),
    ("element pointer answered", "",
     'py::class_<Thing>(m, "Thing").def("parent", [](Thing &) -> kiv::Element * { return nullptr; });', TREE_OBJECT),
    ("element reference answered", "",
     'py::class_<Thing>(m, "Thing").def("self", [](kiv::Element &e) -> kiv::Element & { return e; });', TREE_OBJECT),
    ("list pointer answered", "", 'py::def(m, "l", [](kiv::Element &) -> kiv::List * { return nullptr; });',
     TREE_OBJECT),
    ("element cast", "", "kiv::Element *e = nullptr;\n        nb::object o = nb::cast(e);", TREE_OBJECT),
    ("element through the base caster", "",
     "kiv::Element *e = nullptr;\n"
     "        nb::detail::type_caster_base<kiv::Element>::from_cpp(e, nb::rv_policy::reference, nullptr);",
     POISONED.format("type_caster_base")),
    ("iterator maker", "#include <nanobind/make_iterator.h>",
     'static int items[1];\n        nb::make_iterator(nb::type<Thing>(), "iterator", items, items + 1);',
     "'guarded_class_' was not declared in this scope"),
    ("std::function caster", "#include <nanobind/stl/function.h>", "", POISONED.format("cpp_function")),
]


def snippet_command(source):
    """The compiler and flags of a real module source, checking `source` for errors alone."""
    entry = next(e for e in compile_commands() if e["file"].endswith("/tavrin/kivreport/clean.cpp"))
    words = shlex.split(entry["command"])
    at = words.index("-o")
    words[at:at + 2] = []
    at = words.index("-c")
    return words[:at] + ["-fsyntax-only", str(source)]


@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    """Each row's compiler status and messages, compiled a few at a time."""
    folder = tmp_path_factory.mktemp("snippets")

    def run(row):
        name, head, body, _ = row
        source = folder / (re.sub(r"\W+", "_", name) + ".cpp")
        source.write_text(FRAME.format(head=head, body="        " + body))
        done = subprocess.run(snippet_command(source), cwd=BUILD, capture_output=True, text=True, timeout=120,
                              env={**os.environ, "LC_ALL": "C"})
        return done.returncode, done.stderr

    with ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip([r[0] for r in ROWS], pool.map(run, ROWS)))


@pytest.mark.parametrize("name,head,body,says", ROWS, ids=[r[0] for r in ROWS])
def test_only_the_guarded_forms_compile_in_a_binding_source(compiled, name, head, body, says):
    status, messages = compiled[name]
    if says is None:
        assert status == 0, messages
    else:
        assert status != 0, f"compiled:\n{body}"
        assert says in messages, messages


def test_every_binding_source_starts_with_the_guarded_header():
    # The header is the first thing in each binding source (the build includes it), so no source can
    # reach nanobind before it, and only the release pool's own source keeps the unguarded forms.
    commands = {Path(e["file"]).resolve(): e["command"] for e in compile_commands()}
    sources = sorted(BINDINGS.rglob("*.cpp"))
    assert len(sources) > 50
    for source in sources:
        words = shlex.split(commands[source])
        assert "-include" in words, source
        assert Path(words[words.index("-include") + 1]).resolve() == GUARDED_HEADER, source
        assert ("-DKIV_PY_RELEASE_POOL_SOURCE" in words) == (source.name == "release.cpp"), source
