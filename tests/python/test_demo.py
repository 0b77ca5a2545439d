"""`make demo`'s two runs go to their end, leave every report, and print counts that the files hold."""
import json
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo.py"


def counts_of(summary_file):
    root = ET.parse(summary_file).getroot()
    return {e.tag: e.text for e in root}


def test_demo_runs_both_runs_and_lists_every_report(tmp_path):
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, str(DEMO), str(out)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()

    # The simulator: its three printed lines, its status, its files, its counts as the file has them.
    printed = [line[4:] for line in lines if line.startswith("  | ")]
    assert len(printed) == 3 and printed[1:] == ["<class 'dict'>", "None"]
    assert "  exit status 0" in lines
    sim = out / "simulator"
    sim_counts = counts_of(sim / "ResultsSummary.xml")
    assert (sim_counts["passed"], sim_counts["failed"], sim_counts["skipped"]) == ("1", "4", "1")
    sim_line = next(line for line in lines if line.startswith("  ResultsSummary.xml: job1: "))
    assert "passed 1, passx 0, failed 4" in sim_line and f"total {sim_counts['total']}," in sim_line
    # The printed counts are the tree's; the file's are those of the simulator's own set_summary
    # step, and the demo says so.
    assert "'passed': 2" in printed[0] and "'failed': 1" in printed[0]
    assert "set_summary" in done.stdout and "passed 2 -> 1, failed 1 -> 4." in done.stdout

    # The scripted run: every report file is listed.
    run = out / "scripted"
    for name in ("ResultsDetails.xml", "ResultsSummary.xml", "xunit.xml", "report.html", "logview.html",
                 "diagnostics.json", "script_report.json", "nightly.results", "kivreport.log", "run.log"):
        path = run / name
        assert path.is_file() and f"    {path} ({path.stat().st_size} bytes)" in lines, name
    for method in ("generate_script_report", "generate_diagnostics_report", "generate_html_logs",
                   "generate_xml_reports", "generate_xunit", "generate_vanta_report"):
        assert any(line.startswith(f"  {method}: ") for line in lines), method
    # Its count lines are those of the files it wrote.
    counts = counts_of(run / "ResultsSummary.xml")
    summary_line = next(line for line in lines if line.startswith("  ResultsSummary.xml: nightly-42: "))
    for value in ("aborted", "passed", "passx", "failed", "blocked", "skipped", "errored", "unknown", "never_ran"):
        assert f"{value} {counts[value]}" in summary_line
    # Eleven test cases: one per result value, one with markers (aborted), one killed (errored by force).
    assert ("  ResultsDetails.xml: 1 test script(s), 11 test case(s) (aborted 2, blocked 1, errored 2, failed 1, "
            "never_ran 1, passed 1, passx 1, skipped 1, unknown 1), 3 subtest(s)") in "\n".join(lines)
    assert any(line.startswith("  xunit.xml: 1 suite(s), ") for line in lines)
    # One line of counts per report file, and each as its file has it.
    scripted = lines[lines.index(next(line for line in lines if line.startswith("== 2."))):]
    reports = ("ResultsSummary.xml", "ResultsDetails.xml", "xunit.xml", "report.html", "logview.html",
               "script_report.json", "diagnostics.json", "nightly.results")
    assert [name for name in reports for line in scripted if line.startswith(f"  {name}: ")] == list(reports)
    said = {line[2:].split(": ", 1)[0]: line.split(": ", 1)[1] for line in scripted
            if line.startswith(tuple(f"  {name}: " for name in reports))}
    assert said["report.html"].startswith(f"nightly-42 (P: {counts['passed']}, Px: {counts['passx']}, "
                                          f"F: {counts['failed']}, S: {counts['skipped']}, B: {counts['blocked']}, "
                                          f"E: {counts['errored']}, A: {counts['aborted']}), success rate ")
    vanta = json.loads((run / "nightly.results").read_text(encoding="utf-8"))
    assert said["nightly.results"].startswith(f"{len(vanta['results'])} result record(s); summary: scripts "
                                              f"{vanta['summary']['num_scripts']}, ")
    script = json.loads((run / "script_report.json").read_text(encoding="utf-8"))
    cases = [c for script_run in script["jobrun"] for c in script_run["testcases"]]
    assert said["script_report.json"].startswith(f"{len(cases)} test case(s) (")
    logview = (run / "logview.html").read_text(encoding="utf-8")
    assert said["logview.html"].startswith(f"{logview.count('class=\"test\"')} test(s), ")


def test_the_demo_replaces_only_its_own_folders(tmp_path):
    out = tmp_path / "tree"
    (out / ".git").mkdir(parents=True)
    (out / ".git" / "HEAD").write_text("ref")
    (out / "notes.txt").write_text("mine")
    for run in range(2):  # the second run replaces the first one's folders
        if run:
            (out / "scripted" / "stale.txt").write_text("from the run before")
        done = subprocess.run([sys.executable, str(DEMO), str(out)], capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr
    assert (out / ".git" / "HEAD").read_text() == "ref" and (out / "notes.txt").read_text() == "mine"
    assert sorted(p.name for p in out.iterdir()) == [".git", "notes.txt", "scripted", "simulator"]
    assert not (out / "scripted" / "stale.txt").exists() and (out / "scripted" / "ResultsSummary.xml").is_file()


def test_the_demo_refuses_a_folder_of_its_names_that_it_did_not_make(tmp_path):
    (tmp_path / "scripted").mkdir()
    (tmp_path / "scripted" / "work.txt").write_text("mine")
    done = subprocess.run([sys.executable, str(DEMO), str(tmp_path)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == f"demo: {tmp_path / 'scripted'} is not a folder of an earlier demo; name another output folder\n"
    assert [p.name for p in tmp_path.iterdir()] == ["scripted"]
    assert (tmp_path / "scripted" / "work.txt").read_text() == "mine"
