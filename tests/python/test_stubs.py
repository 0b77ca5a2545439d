"""The committed `.pyi` stubs are what nanobind's stub generator gives for the built modules, so the
typed face of the extension modules cannot drift unnoticed. `make stubs` brings them up to date. A type
checker accepts the stubs themselves and sees correct and wrong calls of the server and the client."""
import ast
import difflib
import importlib.util
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "stubs.py"
_spec = importlib.util.spec_from_file_location("stubs_script", SCRIPT)
stubs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(stubs)

MODULES = stubs.extension_modules()


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    """The stubs of the built modules, generated afresh in a clean interpreter."""
    out = tmp_path_factory.mktemp("stubs")
    run = subprocess.run([sys.executable, str(SCRIPT), "--out", str(out)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return out


@pytest.mark.parametrize("name, rel", MODULES, ids=[name for name, _ in MODULES])
def test_committed_stub_is_current(generated, name, rel):
    committed = stubs.committed_stub(rel)
    assert committed.exists(), f"{name} has no stub; run `make stubs`"
    old = committed.read_text(encoding="utf-8")
    new = (generated / rel).read_text(encoding="utf-8")
    diff = "".join(difflib.unified_diff(old.splitlines(True), new.splitlines(True), f"committed {rel}",
                                        f"generated {rel}"))
    assert not diff, f"the stub of {name} is out of date; run `make stubs`:\n{diff}"
    ast.parse(old, filename=str(rel))


def test_every_generated_stub_has_its_module():
    assert MODULES, "no extension module is built"
    assert stubs.generated_stubs() == sorted(rel for _, rel in MODULES)


def test_request_dictionaries_are_typed_in_the_stub():
    text = (stubs.PACKAGE_ROOT / "tavrin" / "kivreport" / "kivrunner.pyi").read_text(encoding="utf-8")
    assert "    def start_testcase(self, kwargs: _StartTestcaseRequest) -> None:" in text
    assert ("class _StartTestcaseRequest(TypedDict, total=False):\n"
            '    """\n    The keyword dictionary of start_testcase. A key not declared here is a type error; at run '
            'time it reaches the call unchecked.\n    """\n\n'
            "    tcid: Required[str]\n"
            "    logfilepath: Required[str]\n"
            "    pid: Required[str]\n"
            "    clienthost: Required[str]\n"
            "    variance: str | None\n") in text
    assert "from typing import Any, ClassVar, Required, TypedDict" in text


def test_a_stub_kept_beside_its_binding_file_is_placed_beside_its_module():
    # A binding file named apart from its module keeps the committed stub; the build copies it.
    apart = [(rel, stubs.committed_stub(rel)) for _, rel in MODULES
             if not stubs.committed_stub(rel).is_relative_to(stubs.PACKAGE_ROOT)]
    assert apart, "no module is named apart from its binding file"
    for rel, committed in apart:
        assert committed.parent == stubs.BINDINGS_ROOT / rel.parent
        assert (stubs.PACKAGE_ROOT / rel).read_text(encoding="utf-8") == committed.read_text(encoding="utf-8")


TYPED_CALLS = Path(__file__).resolve().parent / "typed_calls.py"


def test_mypy_accepts_the_stubs_and_correct_calls_and_tells_wrong_calls(tmp_path):
    # One run over every committed stub and the calls; each wrong call there names the error it must
    # give, and an expected error that does not come is reported as an unused ignore.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\nwarn_unused_ignores = True\nshow_error_codes = True\n", encoding="utf-8")
    stub_files = sorted(str(p.relative_to(stubs.PACKAGE_ROOT)) for p in stubs.PACKAGE_ROOT.rglob("*.pyi"))
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir",
                          str(tmp_path / "cache"), "--no-error-summary", str(TYPED_CALLS), *stub_files],
                         cwd=stubs.PACKAGE_ROOT, capture_output=True, text=True)
    report = run.stdout + run.stderr
    assert run.returncode == 0 and not report, report


def test_basedpyright_accepts_the_stubs_and_correct_calls_and_tells_wrong_calls(tmp_path):
    # The other checker reads the same calls; it honours the same ignore comments (whatever code they
    # name), so an ignore it finds unneeded is a wrong call it took for a correct one.
    checker = Path(sys.executable).with_name("basedpyright")
    checker = checker if checker.exists() else shutil.which("basedpyright")
    assert checker, "basedpyright is not installed (requirements-dev.txt)"
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({
        "typeCheckingMode": "standard",
        "reportUnnecessaryTypeIgnoreComment": "error",
        "pythonVersion": "3.12",
        "extraPaths": [str(stubs.PACKAGE_ROOT)],
        "include": [str(TYPED_CALLS)] + sorted(str(p) for p in stubs.PACKAGE_ROOT.rglob("*.pyi")),
    }), encoding="utf-8")
    run = subprocess.run([str(checker), "-p", str(config), "--pythonpath", sys.executable],
                         capture_output=True, text=True)
    report = run.stdout + run.stderr
    assert run.returncode == 0 and "0 errors, 0 warnings" in report, report
