"""Random programs whose Python code runs inside the core's operations (hostile_programs.py makes and
runs them): callbacks of the values they hand over, finalisers of dead rings left for the collector,
an import hook, a logging handler, exit functions registered before the package, threads of a small
stack. Each program runs in a process of its own, forked from a batch that has not imported the
package, so that every program meets the classes of the elements unloaded; a crash, a sanitizer abort,
a hang or a leak at exit fails the test with the seed, the program and a smaller program that still
fails the same way."""
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import hostile_programs

HERE = Path(__file__).parent
# A fixed budget of programs per family, run in batches of PER_BATCH, BATCHES_AT_ONCE of them at a time:
# seeds 0 to the budget, the same at every run, so that a failure is reproduced by its seed alone.
BUDGET, PER_BATCH, BATCHES_AT_ONCE = {"fields": 200, "holders": 100, "server": 100}, 20, 3
# A longer or shorter run by hand: HOSTILE_BUDGET=fields:5000,server:2000 (families not named keep theirs).
BUDGET.update({f: int(n) for f, n in (p.split(":") for p in os.environ.get("HOSTILE_BUDGET", "").split(",") if p)})
# A batch whose programs each end within their own limit ends within this.
TIMEOUT = 1800


def sanitizer_report(pid):
    """What the sanitizers wrote for the process `pid`, when the sanitized run sends reports to files."""
    texts = []
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        m = re.search(r"log_path=([^:]+)", os.environ.get(var, ""))
        if m:
            for f in Path(m.group(1)).parent.glob(f"{Path(m.group(1)).name}.{pid}"):
                texts.append(f.read_text(errors="replace"))
    return "\n".join(texts)


def describe(family, result):
    """A failed program as the lead hands it on: how it ended, its hostility, the program, the smaller
    program that ends the same way, and the first lines of what it printed and of a sanitizer report."""
    how = {"timeout": "did not end within its time",
           "mismatch": "differs from the same steps on plain objects",
           "leak": "left bound objects at exit", "memory": "grew past its memory"}.get(result["how"], f"ended with {result['how']}")
    report = "\n".join(sanitizer_report(result["pid"]).splitlines()[:40])
    text = f"{family} program of seed {result['seed']} {how} (hostility: {' '.join(result['kinds']) or 'values'})\n" \
           f"(again: python tests/python/hostile_programs.py {family} {result['seed']})\n" \
           f"--- program ---\n{hostile_programs.program(family, result['seed'])}"
    if "reduced" in result:
        text += f"--- the same failure, smaller (python tests/python/hostile_programs.py --file {family} FILE) ---\n" \
                f"{result['reduced']}"
    return text + f"--- printed ---\n{result['printed'][-2000:]}\n{report}"


def run_batch(family, seeds):
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run([sys.executable, str(HERE / "hostile_programs.py"), "--reduce", family, *map(str, seeds)],
                          capture_output=True, text=True, cwd=HERE, env=env, timeout=TIMEOUT)
    results = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    failures = [describe(family, r) for r in results if r["how"] != "ok"]
    if proc.returncode != 0 or len(results) != len(seeds):
        failures.append(f"{family} batch {seeds} ended with status {proc.returncode}\n{proc.stderr[-3000:]}")
    return failures


@pytest.mark.parametrize("family", list(BUDGET))
def test_hostile_programs(family):
    batches = [range(first, min(first + PER_BATCH, BUDGET[family])) for first in range(0, BUDGET[family], PER_BATCH)]
    with ThreadPoolExecutor(BATCHES_AT_ONCE) as pool:
        failures = [f for found in pool.map(lambda seeds: run_batch(family, list(seeds)), batches) for f in found]
    assert not failures, f"{len(failures)} failed programs:\n\n" + "\n\n".join(failures)


def test_each_program_meets_the_element_classes_unloaded(tmp_path):
    """Each program of a batch runs in a fresh process: a class that one program loaded is unloaded for
    the next, and its steps at exit run."""
    probe = tmp_path / "probe.py"
    probe.write_text("# fields program, seed 0; hostility: exit\nCOMPARED = False\nimport sys\n"
                     "LOADED = 'tavrin.kivreport.testscript.teststage' in sys.modules\nTestStage()\n"
                     "at_exit(lambda: print('at exit, loaded before:', LOADED))\n")
    run = subprocess.run([sys.executable, str(HERE / "hostile_programs.py"), "--file", "fields", probe, probe],
                         capture_output=True, text=True, cwd=HERE)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.count("at exit, loaded before: False") == 2, run.stdout
