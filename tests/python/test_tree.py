"""The working tree keeps what is not the build's: `make format` leaves the committed sources as they
are, the development build removes the modules it no longer makes from python/, and `make clean`
removes what the build put there and nothing else."""
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")


def git_files(*patterns):
    done = subprocess.run(["git", "ls-files", "-z", *patterns], cwd=ROOT, capture_output=True, check=True)
    return [f for f in done.stdout.decode().split("\0") if f]


@pytest.mark.skipif(not (ROOT / ".git").exists(), reason="not a git working tree")
def test_make_format_leaves_the_committed_sources_unchanged():
    formatter = shutil.which("clang-format-14")
    assert formatter, "clang-format-14 is missing: scripts/setup.sh installs it"
    done = subprocess.run([formatter, "--dry-run", "-Werror", *git_files("*.cpp", "*.h")], cwd=ROOT,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[:4000]


def test_the_build_lists_every_native_library_it_puts_into_python():
    listed = ROOT / "build" / "dev" / "tree_outputs.txt"
    if not listed.exists():
        pytest.skip("no development build")
    made = set(listed.read_text().split())
    present = {str(p) for p in (ROOT / "python").rglob("*.so")}
    assert present == {m for m in made if m.endswith(".so")}
    assert all(Path(m).exists() for m in made)


def test_a_build_removes_the_module_of_a_source_that_is_gone(tmp_path):
    tree = tmp_path / "python" / "tavrin" / "kivreport"
    (tree / "sub").mkdir(parents=True)
    kept = [tree / f"kept{SUFFIX}", tree / "libkivbind.so", tree / "sub" / "__init__.py", tree / "kept.pyi"]
    gone = [tree / f"gone{SUFFIX}", tree / "sub" / f"gone{SUFFIX}"]
    for f in kept + gone:
        f.write_text("x")
    listing = tmp_path / "tree_outputs.txt"
    listing.write_text("".join(f"{f}\n" for f in kept[:2]))
    subprocess.run(["cmake", f"-DLIST={listing}", f"-DTREE={tree}", "-P", str(ROOT / "scripts" / "prune_tree.cmake")],
                   check=True, capture_output=True, env={"PATH": str(Path(sys.executable).parent) + ":/usr/bin:/bin"})
    assert [f.exists() for f in kept] == [True] * len(kept)
    assert [f.exists() for f in gone] == [False] * len(gone)


def test_make_clean_removes_what_the_build_put_into_python_and_nothing_else(tmp_path):
    tree = tmp_path / "python" / "tavrin" / "kivreport"
    (tree / "nimb").mkdir(parents=True)
    (tmp_path / "build" / "dev").mkdir(parents=True)
    built = [tree / f"clean{SUFFIX}", tree / "libkivreport.so", tree / "nimb" / "copied.pyi"]
    own = [tree / "__init__.py", tree / "clean.pyi", tree / "nimb" / "__init__.py"]
    for f in built + own:
        f.write_text("x")
    (tmp_path / "build" / "dev" / "tree_outputs.txt").write_text("".join(f"{f}\n" for f in built))
    subprocess.run(["make", "--no-print-directory", "-f", str(ROOT / "Makefile"), "-C", str(tmp_path), "clean"],
                   check=True, capture_output=True)
    assert [f.exists() for f in built] == [False] * len(built)
    assert [f.exists() for f in own] == [True] * len(own)
    assert not (tmp_path / "build").exists()
