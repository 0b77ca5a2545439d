"""`make demo`'s worked example runs to its end and leaves the reports it names."""
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo.py"


def test_demo_runs_and_leaves_its_reports(tmp_path):
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, str(DEMO), str(out)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("imported ") and lines[0].endswith(" modules of tavrin.kivreport")
    assert lines[1].startswith("argument check: StrInvalidOptionError('maybe', 'result', ['passed', 'failed'])")
    assert any(line.startswith("forked child registered as pid ") and line.endswith("its context depth: 0")
               for line in lines)
    assert any(line.startswith("rejected request, fault 1: ") and "MissingArgError('mode')" in line for line in lines)
    assert lines[-3:] == [f"reports are in {out}:",
                          f"  ResultsDetails.xml ({(out / 'ResultsDetails.xml').stat().st_size} bytes)",
                          f"  logs/kivreport.log ({(out / 'logs' / 'kivreport.log').stat().st_size} bytes)"]
    # the skeleton carries the switches and limits the example set
    ns = {"k": "http://schemas.tavrin.example/xml/schema/kivreport"}
    params = ET.parse(out / "ResultsDetails.xml").getroot().find("k:testsuite/k:initinfo/k:params", ns)
    assert params.find("k:report/k:sort", ns).text == "1"
    assert (params.find("k:max/k:errors", ns).text, params.find("k:max/k:jobs", ns).text) == ("25", "4")
    # the server traced the switches sent to it, and ended
    log = (out / "logs" / "kivreport.log").read_text()
    for name in ("enable_sort", "set_max", "terminate_server"):
        assert f"Entering {name} " in log
    assert log.count("Entering register_client ") == 2  # the parent and its forked child
