"""The Unicode tables of the core are generated from this interpreter's database and committed;
they must match what the generators give now."""
import pathlib
import subprocess
import sys

import pytest

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"


@pytest.mark.parametrize("generator", ["gen_repr_printable.py", "gen_texts_upper.py", "gen_texts_lower.py",
                                       "gen_texts_decimal.py"])
def test_committed_table_is_what_the_generator_gives(generator):
    done = subprocess.run([sys.executable, str(TOOLS / generator), "--check"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
