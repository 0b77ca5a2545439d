"""`make demo`: the job-runner simulator end to end, then a richer scripted run through KivClient that
asks the report server for every report it writes; prints where each file is and the run's counts as
the written files give them."""
import ast
import html.parser
import json
import multiprocessing
import os
import re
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
# The runs' own folders in OUT, each holding MARK: only such a folder is replaced by the next demo;
# anything else in OUT is left as it is, and a folder of one of these names without the mark is refused.
OWN = ("simulator", "scripted")
MARK = ".kivreport-demo"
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


def report_line(report_file):
    """The badge page report.html: its title line and success rate."""
    text = " ".join(re.sub(r"<[^>]*>", " ", report_file.read_text(encoding="utf-8")).split())
    title = re.search(r"\S+ \(P: .*?\)", text)
    rate = re.search(r"Success Rate\s*:\s*(\S+)", text)
    return f"{title.group(0) if title else '?'}, success rate {rate.group(1) if rate else '?'}"


class _Classes(html.parser.HTMLParser):
    """Counts the elements of a page by the words of their class attribute."""

    def __init__(self):
        super().__init__()
        self.count = {}

    def handle_starttag(self, tag, attrs):
        for word in (dict(attrs).get("class") or "").split():
            self.count[word] = self.count.get(word, 0) + 1


def logview_line(logview_file):
    """The HTML log view: its tests, their sections and the log slices shown."""
    page = _Classes()
    page.feed(logview_file.read_text(encoding="utf-8"))
    return (f"{page.count.get('test', 0)} test(s), {page.count.get('section', 0)} section(s), "
            f"{page.count.get('log', 0)} log slice(s)")


def _walk(node, key):
    """Every dictionary under `node` that a list named `key` holds, at any depth."""
    if isinstance(node, dict):
        for k, v in node.items():
            if k == key and isinstance(v, list):
                yield from (x for x in v if isinstance(x, dict))
            yield from _walk(v, key)
    elif isinstance(node, list):
        for x in node:
            yield from _walk(x, key)


def script_line(report_file):
    """A script or diagnostics report (JSON): its test cases by result, sections and steps."""
    doc = json.loads(report_file.read_text(encoding="utf-8"))
    cases = list(_walk(doc, "testcases"))
    by_result = {}
    for case in cases:
        value = case.get("result") or "unset"
        by_result[value] = by_result.get(value, 0) + 1
    shown = ", ".join(f"{k} {v}" for k, v in sorted(by_result.items()))
    return (f"{len(cases)} test case(s) ({shown}), {len(list(_walk(doc, 'sections')))} section(s), "
            f"{len(list(_walk(doc, 'steps')))} step(s)")


def vanta_line(results_file):
    """The test-management records: how many result records, and the summary record's counts."""
    doc = json.loads(results_file.read_text(encoding="utf-8"))
    counts = ", ".join(f"{k[4:]} {v}" for k, v in doc["summary"].items() if k.startswith("num_"))
    return f"{len(doc['results'])} result record(s); summary: {counts}"


# One line of counts per report file, read back from the file.
REPORT_LINES = {
    "ResultsSummary.xml": count_line,
    "ResultsDetails.xml": details_line,
    "xunit.xml": xunit_line,
    "report.html": report_line,
    "logview.html": logview_line,
    "script_report.json": script_line,
    "diagnostics.json": script_line,
    "nightly.results": vanta_line,
}


def print_report_lines(folder):
    for name, line in REPORT_LINES.items():
        if (folder / name).exists():
            print(f"  {name}: {line(folder / name)}")


def list_files(folder):
    for path in sorted(p for p in folder.rglob("*") if p.is_file() and p.name != MARK):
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
    print_report_lines(logs)
    explain_summary(done.stdout.splitlines(), logs / "ResultsSummary.xml")
    return True


def explain_summary(printed, summary_file):
    """Says why the simulator's printed counts and those of its summary file differ."""
    try:
        tree = ast.literal_eval(printed[0])
    except (IndexError, ValueError, SyntaxError):
        return
    root = ET.parse(summary_file).getroot()
    filed = {local(e.tag): e.text for e in root}
    differ = [(k, tree[k], filed.get(k)) for k in RESULTS if k in tree and str(tree[k]) != filed.get(k)]
    if not differ:
        return
    print("  why the counts differ: the first printed line counts the results in the tree as the run")
    print("  left them; the simulator's next step, set_summary(passed=1, failed=4, skipped=1), sets the")
    print("  suite's summary counts itself, and ResultsSummary.xml writes those: "
          + ", ".join(f"{k} {a} -> {b}" for k, a, b in differ) + ".")
    print("  After stop_testsuite the last line is None: no suite is open to ask.")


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
    print_report_lines(logs)


def prepare(out):
    """Empties the runs' own folders of an earlier demo in `out`, and nothing else; None, or why `out`
    cannot be used."""
    if out.exists() and not out.is_dir():
        return f"{out} is not a folder"
    for name in OWN:
        folder = out / name
        if (folder.exists() or folder.is_symlink()) and (folder.is_symlink() or not (folder / MARK).is_file()):
            return f"{folder} is not a folder of an earlier demo; name another output folder"
    for name in OWN:
        if (out / name).exists():
            shutil.rmtree(out / name)
    for name in OWN:
        (out / name).mkdir(parents=True)
        (out / name / MARK).touch()
    return None


def main():
    refused = prepare(OUT)
    if refused:
        print(f"demo: {refused}", file=sys.stderr)
        return 2
    simulated = simulated_run(OUT)
    scripted_run(OUT)
    if not simulated:
        print()
        print("the simulated run failed (see above)")
    return 0 if simulated else 1


if __name__ == "__main__":
    sys.exit(main())
