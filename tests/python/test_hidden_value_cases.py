"""Generated cases of hidden values (hidden_value_cases.py makes them) through every door that writes the
task log: a traced call in-process (its success, its error and its argument error), the warnings and the
writers' debug lines of a script, the upload's failure, `log_it`, free text through the package's
logger, a plain XML-RPC client, a KivClient in another process and refusals of a served request. A mark
of a hidden value in any log, raw or escaped, fails the test, and so does a plain word that was hidden;
the failure names the seed and the smallest case that still fails.

The budget is fixed (seeds 0 to the budget, the same at every run); a longer run by hand:
HIDDEN_VALUE_BUDGET=2000 (and HIDDEN_VALUE_SEED=n for other cases than
seed 0's)."""
import logging
import os
import subprocess
import sys
import tempfile
import xmlrpc.client
from pathlib import Path

import pytest

import hidden_value_cases as gen
from kivcalls import ME, SUITE, req
from tavrin.kivreport.exceptions.argument_errors import TypeMismatchError
import tavrin.kivreport.exceptions.kivreport_errors as server_errors
from tavrin.kivreport.kivrunner import KivRunner
from tavrin.kivreport.toplevel.decorators import log_it

BUDGET = int(os.environ.get("HIDDEN_VALUE_BUDGET", "48"))
SEED = int(os.environ.get("HIDDEN_VALUE_SEED", "0"))
PER_BATCH = 12
SAID = logging.getLogger("tavrin.kivreport.elsewhere")


def read(runner):
    with open(runner._logfile, encoding="utf-8") as f:
        return f.read()


class Runners:
    """A fresh server object per door, each in a folder of its own."""

    def __init__(self, folder):
        self.folder, self.made = Path(folder), []

    def __call__(self, served=False, suite=True):
        d = self.folder / str(len(self.made))
        d.mkdir()
        (d / "l").write_text("")
        r = KivRunner(str(d), "task.log")
        self.made.append(r)
        if served:
            r.start_server()
        else:
            r.register_client(ME["clienthost"], ME["pid"], "none", "0")
            if suite:
                r.start_testsuite(dict(SUITE))
        return r

    def close(self):
        for r in self.made:
            r.terminate_server()


def calls(target, case, wire, not_found, mismatch):
    """A traced call's success, its error (quoting a repeat: `not_found`) and its argument error (a repeat
    where a number is expected: `mismatch`), on `target` (a server object or a proxy)."""
    request = gen.request(case, wire)
    target.set_summary(req(**request))
    for text in gen.repeats_of(case, gen.sent_values(case, wire)) or ["none"]:
        with pytest.raises(not_found):
            target.get_tc_result(req(tcid=text, **request))
        with pytest.raises(mismatch):
            target.set_summary(req(**dict(request, failed=text)))


def door_in_process(runners, cases):
    r = runners()
    for case in cases:
        calls(r, case, False, server_errors.TestcaseNotFound, TypeMismatchError)
    return read(r)


def door_script_lines(runners, cases):
    """A duplicate start's warning and the writers' debug line about a section, each quoting a repeat."""
    r = runners()
    logfile = str(Path(r._logfile).parent / "l")
    r.start_jobrun(req())
    r.start_testscript(req(logfilepath=logfile, taskid="T"))
    everything = {}
    for case in cases:
        request = gen.request(case, False)
        everything.update(gen.request(case, False, prefix=f"c{case['number']}_"))
        for text in dict.fromkeys(gen.repeats_of(case, gen.sent_values(case, False))):
            r.start_testcase(req(tcid=text, logfilepath=logfile, **request))
            r.stop_testcase(req(**request))
            with pytest.raises(server_errors.InvalidOperationError):
                r.start_testcase(req(tcid=text, logfilepath=logfile, **request))
    r.stop_testscript(req())
    r.stop_jobrun(req())
    r.generate_xunit(req(**everything))
    return read(r)


def door_upload(runners, cases):
    """The upload's failure line: the importer names the address's "port"; and a host without a scheme
    whose user part holds a password."""
    r = runners()
    for case in cases:
        request = gen.request(case, True)
        # The address's parser cuts a "port" at these, which would quote a part of the value alone.
        whole = [t for t in gen.repeats_of(case, gen.sent_values(case, True)) if not set(t) & set("/?#@\n\t\r")]
        for text in whole[:1] or ["x"]:
            assert r.generate_vanta_report(req(post=True, dns="127.0.0.1:" + text, **request)) is False
        for t in case["texts"]:
            if t["value"].isprintable() and not set(t["value"]) & set(" '\"\\@:/"):
                assert r.generate_vanta_report(req(post=True, dns=f"admin:{t['value']}@127.0.0.1")) is False
    return read(r)


def door_log_it(runners, cases):
    """A function traced by `log_it`: its arguments, its result, its error and the lines that Python code
    writes through the package's logger while it runs; free texts of the text rule, also outside a call."""
    r = runners(suite=False)
    for case in cases:
        request = gen.request(case, False)
        texts = gen.repeats_of(case, gen.sent_values(case, False))

        def speaks(request, **options):
            for text in texts:
                SAID.warning("%s", text)
            return request

        def fails(request, **options):
            raise ValueError("cannot use " + " and ".join(texts))

        log_it(speaks)(request, **{"opt": 1})
        with pytest.raises(ValueError):
            log_it(fails)(request)
        for t in case["texts"]:
            SAID.warning("free %s", t["text"])
            log_it(lambda text: SAID.warning("%s", text))(t["text"])
    return read(r)


def door_served(runners, cases):
    """A plain XML-RPC client of a started server, and refused requests whose method names quote a repeat."""
    r = runners(served=True)
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{r.port}/RPC2", allow_none=True)
    p.register_client(ME["clienthost"], ME["pid"], "none", "0")
    p.start_testsuite(dict(SUITE))
    for case in cases:
        calls(p, case, True, xmlrpc.client.Fault, xmlrpc.client.Fault)
        for text in gen.repeats_of(case, gen.sent_values(case, True))[:1]:
            with pytest.raises(xmlrpc.client.Fault):
                getattr(p, "_refused " + text)(req(**gen.request(case, True)))
    return read(r)


CHILD = """
import ast, sys, xmlrpc.client
from tavrin.kivreport.client import KivClient
c = KivClient(port=int(sys.argv[1]), servername="127.0.0.1", ppid="1")
c.connect()
c.start_testsuite(name="job1", submitter="sub", user="usr", archivefile="a.zip")
for request, texts in ast.literal_eval(sys.stdin.read()):
    c.set_summary(**request)
    for text in texts:
        try:
            c.get_tc_result(tcid=text, **request)
        except xmlrpc.client.Fault:
            pass
print("done")
"""


def door_client(runners, cases):
    """KivClient in another process."""
    r = runners(served=True)
    work = [(gen.request(case, True), gen.repeats_of(case, gen.sent_values(case, True))) for case in cases]
    proc = subprocess.run([sys.executable, "-c", CHILD, str(r.port)], input=gen.literal(work), text=True,
                          capture_output=True, timeout=120)
    assert proc.stdout.strip() == "done", proc.stderr[-3000:]
    return read(r)


DOORS = {"in-process": door_in_process, "script-lines": door_script_lines, "upload": door_upload,
         "log_it": door_log_it, "served": door_served, "KivClient": door_client}


def problems(cases, log):
    """What is wrong in `log` for `cases`: a hidden mark shown, a plain mark hidden."""
    found = []
    for case in cases:
        shown = sorted(m for m in gen.hidden_marks(case) if m in log)
        lost = sorted(m for m in gen.plain_marks(case) if m not in log)
        if shown:
            found.append((case, f"hidden marks shown: {shown}"))
        if lost:
            found.append((case, f"plain words hidden: {lost}"))
    return found


def run_door(door, cases):
    with tempfile.TemporaryDirectory() as folder:
        runners = Runners(folder)
        try:
            log = DOORS[door](runners, cases)
        finally:
            runners.close()
    return log, problems(cases, log)


def shrink(door, case):
    """The smallest case, by removing one part at a time, that still fails at `door`."""
    progress = True
    while progress:
        progress = False
        for smaller in gen.smaller(case):
            if run_door(door, [smaller])[1]:
                case, progress = smaller, True
                break
    return case


def lines_of(log, marks):
    return "\n".join(line for line in log.splitlines() if any(m in line for m in marks))[-4000:]


@pytest.mark.parametrize("door", list(DOORS))
@pytest.mark.parametrize("first", range(0, BUDGET, PER_BATCH))
def test_generated_hidden_values_never_reach_the_task_log(door, first):
    cases = [gen.make_case(SEED, n) for n in range(first, min(first + PER_BATCH, BUDGET))]
    log, found = run_door(door, cases)
    if found:
        case, what = found[0]
        small = shrink(door, case)
        small_log, small_found = run_door(door, [small])
        pytest.fail(f"{len(found)} case(s) fail at door {door}; first: {what}\n{gen.describe(case)}\n"
                    f"smallest:\n{gen.describe(small)}\n{small_found[0][1] if small_found else ''}\n"
                    f"its lines:\n{lines_of(small_log, gen.hidden_marks(small) | gen.plain_marks(small))}")


def test_a_case_is_made_from_its_seed_alone():
    assert gen.make_case(3, 7) == gen.make_case(3, 7)
    assert gen.make_case(3, 7) != gen.make_case(3, 8)
    # Every case hides something, and the marks of its values are found by the check.
    for n in range(50):
        case = gen.make_case(0, n)
        assert gen.hidden_marks(case)
        assert problems([case], " ".join(gen.hidden_marks(case) | gen.plain_marks(case)))[0][1].startswith(
            "hidden marks shown")
