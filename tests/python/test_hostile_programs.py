"""Random programs whose Python callbacks change what the core is walking (hostile_programs.py makes
and runs them). Programs run a batch to a child process, so that a crash or a sanitizer abort fails
the test with the seed and the program's text instead of taking pytest down."""
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import hostile_programs

HERE = Path(__file__).parent
# A fixed budget of programs per family, run in batches of PER_BATCH: seeds 0 to the budget, the same at
# every run, so that a failure is reproduced by its seed alone. (Programs over fields alone are cheap.)
BUDGET, PER_BATCH = {"fields": 200, "holders": 100, "server": 100}, 25
BATCHES = [(family, first) for family, n in BUDGET.items() for first in range(0, n, PER_BATCH)]
# A batch that runs longer than this has a program that never ends.
TIMEOUT = 300
# What nanobind prints at exit when bound objects outlived the interpreter.
LEAK = re.compile(r"^nanobind: leaked ", re.M)


def sanitizer_report(pid):
    """What the sanitizers wrote for the child process `pid`, when the sanitized run sends reports to files."""
    texts = []
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        m = re.search(r"log_path=([^:]+)", os.environ.get(var, ""))
        if m:
            for f in Path(m.group(1)).parent.glob(f"{Path(m.group(1)).name}.{pid}"):
                texts.append(f.read_text(errors="replace"))
    return "\n".join(texts)


def describe(family, seed, what, detail):
    return (f"{family} program of seed {seed} {what}\n"
            f"(again: python tests/python/hostile_programs.py {family} {seed})\n"
            f"--- program ---\n{hostile_programs.program(family, seed)}--- detail ---\n{detail}")


def run_seeds(family, seeds):
    """Runs the programs of `seeds` in child processes, a new one after each crash; answers what failed."""
    todo = list(seeds)
    failures = []
    while todo:
        proc = subprocess.Popen([sys.executable, str(HERE / "hostile_programs.py"), family, *map(str, todo)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE)
        try:
            out, err = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        done = set()
        started = None
        for line in out.splitlines():
            words = line.split(" ", 3)
            if words[0] == "begin":
                started = int(words[1])
            elif words[0] == "end":
                seed = int(words[1])
                done.add(seed)
                started = None
                if words[2] != "ok":
                    failures.append(describe(family, seed, "differs from the same steps on plain objects",
                                             line))
        if proc.returncode != 0:
            if started is None:  # died before the first program or after the last
                failures.append(f"{family} batch {todo} ended with status {proc.returncode}\n{err[-3000:]}")
                break
            how = (f"did not end within {TIMEOUT} s" if proc.returncode == -signal.SIGKILL
                   else f"was killed by {signal.Signals(-proc.returncode).name}" if proc.returncode < 0
                   else f"ended the process with status {proc.returncode}")
            report = sanitizer_report(proc.pid)  # its first lines: the fault and the frames that led to it
            failures.append(describe(family, started, how, err[-3000:] + "\n".join(report.splitlines()[:60])))
            done.add(started)
        elif LEAK.search(err):
            failures.append(f"{family} batch {todo} left objects at exit:\n{err[-3000:]}")
        todo = [s for s in todo if s not in done]
        if proc.returncode == 0:
            break
    return failures


@pytest.mark.parametrize("family, first", BATCHES, ids=[f"{f}-{first}" for f, first in BATCHES])
def test_hostile_programs(family, first):
    failures = run_seeds(family, range(first, first + PER_BATCH))
    assert not failures, "\n\n".join(failures)
