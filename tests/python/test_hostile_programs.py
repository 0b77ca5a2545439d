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
DEFAULT_BUDGET, PER_BATCH, BATCHES_AT_ONCE = {"fields": 200, "holders": 100, "server": 100}, 20, 3


def budgets(text):
    """The seeds of each family that a HOSTILE_BUDGET text asks for, as ranges. The text is a comma-
    separated list of FAMILY:COUNT (seeds 0 to COUNT) or FAMILY:COUNT@FIRST (COUNT seeds from FIRST, so
    that a larger run meets programs that the fixed budget never made): `fields:5000@1000000,server:2000`.
    Families not named keep their fixed budget."""
    seeds = {f: range(n) for f, n in DEFAULT_BUDGET.items()}
    for part in filter(None, text.replace(" ", "").split(",")):
        family, _, count = part.partition(":")
        count, at, first = count.partition("@")
        if family not in seeds or not count.isdigit() or not (first if at else "0").isdigit():
            raise ValueError(f"HOSTILE_BUDGET: {part!r} is not FAMILY:COUNT or FAMILY:COUNT@FIRST "
                             f"with a family of {', '.join(seeds)}")
        seeds[family] = range(int(first or 0), int(first or 0) + int(count))
    return seeds


# A longer, shorter or other run by hand: HOSTILE_BUDGET=fields:5000@1000000,server:2000 (see `budgets`).
BUDGET = budgets(os.environ.get("HOSTILE_BUDGET", ""))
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
    seeds = BUDGET[family]
    batches = [seeds[at:at + PER_BATCH] for at in range(0, len(seeds), PER_BATCH)]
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


@pytest.mark.parametrize("text, fields, server", [
    ("", range(200), range(100)),
    ("fields:5", range(5), range(100)),
    ("fields:5000@1000000, server:20@7", range(1000000, 1005000), range(7, 27)),
    ("server:0", range(200), range(0)),
])
def test_a_budget_names_how_many_programs_and_from_which_seed(text, fields, server):
    seeds = budgets(text)
    assert (seeds["fields"], seeds["server"], seeds["holders"]) == (fields, server, range(100))


@pytest.mark.parametrize("text", ["fields", "fields:x", "fields:5@", "fields:5@-1", "field:5", "fields:-5"])
def test_a_budget_that_names_no_seeds_is_refused(text):
    with pytest.raises(ValueError, match="HOSTILE_BUDGET"):
        budgets(text)


# Seeds past the fixed budget whose programs once differed from their model where the model was at
# fault (a text form holding an address, a check of a sort's items while the program's own finalisers
# changed the list), or found a fault of the views since fixed.
PAST_THE_BUDGET = [2004, 2025, 2041, 2046, 2231, 2254, 2312, 2354, 2502,
                   1000420, 1002521, 1003489, 2000551, 2001803]


def test_programs_that_once_failed_pass():
    failures = run_batch("fields", PAST_THE_BUDGET)
    assert not failures, f"{len(failures)} failed programs:\n\n" + "\n\n".join(failures)


class LosingList(list):
    """A list whose sort fails and loses all but its first item, as a faulty view would."""
    def sort(self, **kw):
        del self[1:]
        raise ValueError("lost")


class Holder:
    """An element's stand-in whose list field keeps what it is given in a LosingList."""
    l = property(lambda self: self._l, lambda self, v: setattr(self, "_l", LosingList(v)))


@pytest.mark.parametrize("failing", [0, 1])
def test_sort_keeps_reports_a_loss_that_no_program_code_made(monkeypatch, failing):
    monkeypatch.setattr(hostile_programs.Budget, "left", 4)
    t = Holder()
    t.l = [1, "a"]
    with pytest.raises(hostile_programs.Lost, match="left 1 of 4"):
        hostile_programs.sort_keeps(t, failing)


def test_sort_keeps_leaves_to_the_model_what_follows_the_programs_own_code(monkeypatch):
    monkeypatch.setattr(hostile_programs.Budget, "left", 4)
    t = Holder()
    t.l = [hostile_programs.OnDel(lambda: t.l.append("late"))]  # runs as sort_keeps replaces the list
    # No claim once program code ran: the length is the step's outcome, which the model judges.
    assert hostile_programs.sort_keeps(t, 0) == 1
