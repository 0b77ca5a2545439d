"""`make demo`: the job-runner simulator end to end, then a richer scripted run through KivClient that
asks the report server for every report it writes; prints where each file is and the run's counts as
the written files give them."""
import json
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

from tavrin.kivreport.client import KivClient
from tavrin.kivreport.kivrunner import KivRunner

# Where the runs' output goes: the first argument, or demo-out/ at the top of the project.
OUT = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "demo-out"
# The result values a run counts, in the order the summary file lists them.
RESULTS = ("aborted", "passed", "passx", "failed", "blocked", "skipped", "errored", "unknown", "never_ran")


def local(tag):
    return tag.rsplit("}", 1)[-1]


def count_line(summary_file):
    """The counts of ResultsSummary.xml, on one line."""
    root = ET.parse(summary_file).getroot()
    values = {local(e.tag): (e.text or "") for e in root}
    counts = ", ".join(f"{name} {values.get(name, '?')}" for name in RESULTS)
    return (f"{values.get('jobName', '')}: {counts}; total {values.get('total', '?')}, "
            f"success rate {values.get('success_rate', '?')}")


def xunit_line(xunit_file):
    """The totals of xunit.xml, on one line."""
    root = ET.parse(xunit_file).getroot()
    suites = [root] if local(root.tag) == "testsuite" else [s for s in root if local(s.tag) == "testsuite"]
    total = {k: sum(int(s.get(k, 0)) for s in suites) for k in ("tests", "failures", "errors", "skipped")}
    return (f"{len(suites)} suite(s), {total['tests']} tests, {total['failures']} failures, "
            f"{total['errors']} errors, {total['skipped']} skipped")


def details_line(details_file):
    """What ResultsDetails.xml holds: test scripts, test cases by result, subtests, sections, steps."""
    root = ET.parse(details_file).getroot()
    elements = list(root.iter())
    scripts = [e for e in elements if local(e.tag) == "testscript"]
    cases = [e for e in elements if local(e.tag) == "testcase"]
    by_result = {}
    for case in cases:
        result = next((c for c in case if local(c.tag) == "result"), None)
        value = (result.text or "") if result is not None else ""
        by_result[value or "unset"] = by_result.get(value or "unset", 0) + 1
    shown = ", ".join(f"{k} {v}" for k, v in sorted(by_result.items()))
    kinds = {k: sum(1 for e in elements if local(e.tag) == k) for k in ("subtest", "section", "step")}
    return (f"{len(scripts)} test script(s), {len(cases)} test case(s) ({shown}), {kinds['subtest']} subtest(s), "
            f"{kinds['section']} section(s), {kinds['step']} step(s)")


def list_files(folder):
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        print(f"    {path} ({path.stat().st_size} bytes)")


# ---------------------------------------------------------------------------------------------------
# 1. The simulator

def simulated_run(out):
    """Runs olvex_sim as a program of its own; True when it ended well and left its reports."""
    print("== 1. olvex_sim: a whole run as the job runner plays it (server, suite, a chain of five client")
    print("      processes: test script, test case, subtest, two sections at once)")
    logs = out / "simulator"
    program = Path(sys.executable).with_name("olvex_sim")
    command = [str(program)] if program.exists() else \
        [sys.executable, "-c", "import sys; from tavrin.kivreport.olvex_sim import main; sys.exit(main())"]
    print(f"  $ olvex_sim --logsdir {logs}")
    done = subprocess.run(command + ["--logsdir", str(logs)], capture_output=True, text=True, timeout=300)
    for line in done.stdout.splitlines():
        print(f"  | {line}")
    for line in done.stderr.splitlines():
        print(f"  ! {line}")
    print(f"  exit status {done.returncode}")
    if done.returncode != 0:
        return False
    print("  files:")
    list_files(logs)
    print(f"  ResultsSummary.xml: {count_line(logs / 'ResultsSummary.xml')}")
    print(f"  ResultsDetails.xml: {details_line(logs / 'ResultsDetails.xml')}")
    return True


# ---------------------------------------------------------------------------------------------------
# 2. The scripted run

class Run:
    """One client's requests, with the run's log file written as the run goes (the log view shows
    each section's slice of it)."""

    def __init__(self, client, runlog):
        self.client = client
        self.runlog = runlog

    def log(self, text):
        with open(self.runlog, "a") as f:
            f.write(text + "\n")

    def __getattr__(self, name):
        return getattr(self.client, name)


def result(value, mode="override"):
    return {"mode": mode, "value": value}


def killed_child(client, runlog, ready):
    # Forked with the client enabled for forking: here it is a client of its own, under the parent.
    client.start_testcase(tcid="tc_killed", logfilepath=runlog, name="killed mid-run",
                          description="its process dies inside a section")
    client.start_testsegment(sectionid="hangs", logfilepath=runlog)
    ready.set()
    signal.pause()


def steps(run, depth, prefix):
    """A chain of nested steps, each with its result."""
    for level in range(1, depth + 1):
        run.start_teststage(id=f"{prefix}.{level}", index=str(level), logfilepath=run.runlog,
                            name=f"step {prefix}.{level}", continue_=True)
        run.log(f"step {prefix}.{level}: working")
    for level in range(depth, 0, -1):
        run.stop_teststage(result=result("passed", "auto"))


def test_case(run, tcid, value, *, subtests=(), nested=2, userfield=None):
    run.log(f"== {tcid}")
    run.start_testcase(tcid=tcid, logfilepath=run.runlog, name=tcid.replace("_", " "),
                       description=f"a test case that ends {value}")
    if userfield:
        run.add_userfield(name=userfield[0], value=userfield[1])
    run.start_testsegment(sectionid=f"{tcid}_body", logfilepath=run.runlog, description="the test's work",
                          xref={"file": "tests/demo_suite.py", "line": 40})
    run.add_checkpoint(name="inputs ready", result="Pass")
    steps(run, nested, tcid)
    run.log(f"{tcid}: checked")
    run.stop_testsegment(result=result(value, "auto"))
    for subtcid, subvalue in subtests:
        run.start_subtest(subtcid=subtcid, logfilepath=run.runlog, variance="v1", name=subtcid)
        run.start_testsegment(sectionid=f"{subtcid}_body", logfilepath=run.runlog)
        run.log(f"{subtcid}: running")
        run.stop_testsegment()
        run.set_result(result=result(subvalue))
        run.stop_subtest()
    run.set_result(result=result(value))
    run.stop_testcase()


REPORTS = [
    # (remote method, keys, what it leaves, current context it needs)
    ("generate_script_report", {}, "script report (returned; saved as script_report.json)", "jobrun"),
    ("generate_diagnostics_report", {}, "diagnostics report (returned; saved as diagnostics.json)", "suite"),
    ("generate_html_logs", {"file": None}, "HTML log view (logview.html)", "suite"),
    ("generate_xml_reports", {}, "ResultsDetails.xml and ResultsSummary.xml", "after"),
    ("generate_xunit", {}, "xunit.xml and report.html", "after"),
    ("generate_vanta_report", {"filename": "nightly"}, "test-management records (nightly.results)", "after"),
]


def ask_reports(run, logs, when):
    """Asks for the reports whose context is `when`."""
    for method, keys, leaves, context in REPORTS:
        if context != when:
            continue
        keys = {k: (str(logs / "logview.html") if v is None else v) for k, v in keys.items()}
        answer = getattr(run, method)(**keys)
        if method in ("generate_script_report", "generate_diagnostics_report"):
            name = "script_report.json" if method == "generate_script_report" else "diagnostics.json"
            (logs / name).write_text(json.dumps(answer, indent=2, default=str))
        print(f"  {method}: {leaves}")


def scripted_run(out):
    print()
    print("== 2. a scripted run through KivClient: common sections, test cases with subtests and nested")
    print("      steps, every result value, markers, a killed client closed by force; then every report")
    logs = out / "scripted"
    logs.mkdir(parents=True, exist_ok=True)
    runlog = str(logs / "run.log")
    open(runlog, "w").close()
    server = KivRunner(str(logs), "kivreport.log")
    _, port, host = server.start_server()
    try:
        client = KivClient(port=port, servername=host)
        client.connect()
        run = Run(client, runlog)
        run.start_testsuite(name="nightly-42", submitter="demo", user="demo", archivefile="nightly-42.tar.gz")
        run.start_jobrun()
        run.start_testscript(logfilepath=runlog, taskid="script1")

        run.start_commonsetup(logfilepath=runlog, name="common setup", description="brings the bench up")
        run.start_commonsubsegment(name="connect")
        steps(run, 1, "connect")
        run.stop_commonsubsegment(result=result("passed", "auto"))
        run.stop_commonsetup(result=result("passed", "auto"))

        test_case(run, "tc_passed", "passed", subtests=[("tc_passed.a", "passed"), ("tc_passed.b", "passx")],
                  nested=3, userfield=("build", "4711"))
        test_case(run, "tc_failed", "failed", subtests=[("tc_failed.a", "failed")])
        for value in ("aborted", "blocked", "skipped", "errored", "unknown", "passx", "never_ran"):
            test_case(run, f"tc_{value}", value, nested=1)

        # A pause and an abort recorded in a test case's run information.
        run.start_testcase(tcid="tc_markers", logfilepath=runlog)
        run.pause(condition="operator", pausefile="pause.txt")
        run.unpause(condition="operator", pausefile="pause.txt")
        run.abort(condition="power lost", abortfile="abort.txt")
        run.set_result(result=result("aborted"))
        run.stop_testcase()

        # A client in a child process dies inside a test case; the job runner closes what it left open.
        client.enable_forked()
        ctx = multiprocessing.get_context("fork")
        ready = ctx.Event()
        child = ctx.Process(target=killed_child, args=(client, runlog, ready))
        child.start()
        ready.wait(30)
        client.disable_forked()
        os.kill(child.pid, signal.SIGKILL)
        child.join(30)
        run.stop_open_contexts()
        print(f"  client process {child.pid} killed inside test case tc_killed; stop_open_contexts closed it")

        run.start_commoncleanup(logfilepath=runlog)
        run.log("cleanup: bench down")
        run.stop_commoncleanup()
        run.stop_testscript()
        ask_reports(run, logs, "jobrun")
        run.stop_jobrun(num_tasks=1)
        ask_reports(run, logs, "suite")
        run.stop_testsuite()
        ask_reports(run, logs, "after")
    finally:
        server.terminate_server()
    print("  files:")
    list_files(logs)
    if (logs / "ResultsSummary.xml").exists():
        print(f"  ResultsSummary.xml: {count_line(logs / 'ResultsSummary.xml')}")
    if (logs / "ResultsDetails.xml").exists():
        print(f"  ResultsDetails.xml: {details_line(logs / 'ResultsDetails.xml')}")
    if (logs / "xunit.xml").exists():
        print(f"  xunit.xml: {xunit_line(logs / 'xunit.xml')}")


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    OUT.mkdir(parents=True)
    simulated = simulated_run(OUT)
    scripted_run(OUT)
    if not simulated:
        print()
        print("the simulated run failed (see above)")
    return 0 if simulated else 1


if __name__ == "__main__":
    sys.exit(main())
