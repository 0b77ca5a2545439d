"""Test-management records, results file and upload: records of a scripted run compared with the
tree, the results file read back, the upload received by an HTTP server of the test on the loopback
address (and a refused or failed one logged, with the file kept), and the bad requests."""
import datetime
import http.server
import json
import os
import threading
import xmlrpc.client

import pytest

from tavrin.halvren.vanta import GlobalRecord, ResultRecord, SummaryRecord
from tavrin.halvren.vanta import utils as vutils
from tavrin.kivreport.kivrunner import KivRunner
from kivcalls import ME, SUITE, assign, req, step, task_log

T0 = datetime.datetime(2024, 3, 5, 14, 7, 9, 123456)


@pytest.fixture(autouse=True)
def at_t0(clock):
    """The report core's clock stands at T0 from the start of every test here."""
    clock(T0)


def diag(element, text):
    element.runinfo.set_args(diag=text)


def play_run(r):
    """One script: tc1 (subtests sub1 with a variance and sub2; a section S with steps A > A1 and B)
    and tc2 (result passx); a common setup, which gives no record."""
    open("tc1.log", "w").close()
    r.start_testsuite(dict(SUITE))
    suite = r._kivreport.testsuite
    suite.initinfo.set_args(testbed="bed", params={"cli": "-x"})
    suite.initinfo.brix.set_args(version="b9")
    suite.vanta.set_args(dnsname="", attributes=[{"name": "team", "value": "red"}, {"name": "rig", "value": "7"},
                                                 {"name": "team", "value": "blue"}])
    r.start_jobrun(req())
    r.start_testscript(req(logfilepath="l"))
    script = suite.jobrun.testscripts[0]
    assign(script.initinfo.script, path="/s/scr.py", version="v3")
    r.start_commonsetup(req(logfilepath="l"))
    r.stop_commonsetup(req(result={"value": "passed"}))

    r.start_testcase(req(tcid="tc1", logfilepath="tc1.log", description="first"))
    tc1 = script.testcases[0]
    tc1.initinfo.set_args(swversion="sw", hwversion="hw", fwversion="fw", tstversion="tst", pargs="-p")
    r.start_subtest(req(subtcid="sub1", logfilepath="l", id={"variance": "x"}))
    r.stop_subtest(req(result={"value": "failed"}))
    r.start_subtest(req(subtcid="sub2", logfilepath="l"))
    r.stop_subtest(req())
    r.start_testsegment(req(sectionid="S", logfilepath="l"))
    r.start_teststage(step("A"))
    r.start_teststage(step("A1"))
    r.stop_teststage(req())
    r.stop_teststage(req())
    r.start_teststage(step("B"))
    r.stop_teststage(req())
    r.stop_testsegment(req())
    r.stop_testcase(req(result={"value": "Passed"}))
    section = tc1.sections[0]
    a = section.teststages[0]
    diag(a.teststages[0], "A1")
    diag(a, "A")
    diag(section.teststages[1], "B")
    diag(section, "S")
    diag(tc1, "on the test case itself")
    diag(tc1.subtests[0], "on the subtest")
    tc1.set_vantaextra(owner="me", result="custom")

    r.start_testcase(req(tcid="tc2", logfilepath="l"))
    r.stop_testcase(req(result={"value": "passx"}))
    r.stop_testscript(req())
    r.stop_jobrun(req())
    suite.summary.set_args(passed=3, passx=1, aborted=1, errored=2, skipped=1, failed=4, blocked=5, unknown=6,
                           never_ran=7)
    r.stop_testsuite(req())
    return suite


# --- the records -----------------------------------------------------------------------------------

def test_records_of_a_scripted_run(local):
    suite = play_run(local)
    g, results, s = local.generate_vanta_results()
    assert isinstance(g, GlobalRecord) and isinstance(s, SummaryRecord)
    assert g.fields() == {"test_suite": "job1", "team": "blue", "rig": "7", "custom_attr_c": {"archive_file": "a.zip"}}
    assert [r["id"] for r in results] == ["tc1.sub1(x)", "tc1.sub2", "tc1", "tc2"]
    sub1, sub2, tc1, tc2 = (r.fields() for r in results)
    assert list(tc1) == ["descr", "id", "starttime", "stoptime", "logfile", "name", "pargs", "result", "script",
                         "script_version", "swversion", "hwversion", "fwversion", "tstversion", "diag", "owner"]
    stamp = "2024-03-05 14:07:09"
    assert tc1 == {"descr": "first", "id": "tc1", "starttime": stamp, "stoptime": stamp, "logfile": "tc1.log",
                   "name": "tc1", "pargs": "-p", "result": "CUSTOM", "script": "/s/scr.py", "script_version": "v3",
                   "swversion": "sw", "hwversion": "hw", "fwversion": "fw", "tstversion": "tst",
                   "diag": "A1\nA\nB\nS", "owner": "ME"}
    assert (tc2["result"], tc2["pargs"], tc2["diag"], tc2["script"]) == ("PASSX", "", "", "/s/scr.py")
    # A subtest's script is its test case's; its own diagnostics are not in any record's text.
    assert (sub1["result"], sub1["script"], sub1["diag"]) == ("FAILED", "/s/scr.py", "")
    assert (sub2["result"], sub2["id"]) == ("", "tc1.sub2")
    assert s.fields() == {
        "brix_user": "sub", "brix_version": "b9", "cli_arguments": "-x", "test_bed": "bed", "suite_file_name": "job1",
        "submitter": "sub", "test_host": os.uname().nodename, "arch_file": "a.zip", "start_time": "Mar-05-24 14:07:09",
        "num_scripts": 17, "num_successes": 4, "num_failures": 4, "num_aborted": 1, "num_never_ran": 5,
        "num_crashes": 2, "num_pauses": 0, "num_reloads": 0, "num_skipped": 1, "end_time": "Mar-05-24 14:07:09"}
    # One test's record alone is the same record.
    assert local.get_vanta_resultrecord(suite.jobrun.testscripts[0].testcases[0]) == results[2]


def test_a_test_case_id_never_carries_its_variance(local):
    local.start_testsuite(dict(SUITE))
    local.start_jobrun(req())
    local.start_testscript(req(logfilepath="l"))
    local.start_testcase(req(tcid="tc", logfilepath="l", id={"variance": "v"}))
    tc = local._kivreport.testsuite.jobrun.testscripts[0].testcases[0]
    assert tc.initinfo.id.variance == "v"
    assert local.get_vanta_resultrecord(tc)["id"] == "tc"


def test_a_suite_without_attributes_and_a_run_without_scripts(local):
    local.start_testsuite(dict(SUITE))
    local.start_jobrun(req())
    g, results, s = local.generate_vanta_results()
    assert g.fields() == {"test_suite": "job1", "custom_attr_c": {"archive_file": "a.zip"}}
    assert results == [] and s["num_scripts"] == 0
    # A suite that has not stopped has no end time yet.
    assert s["end_time"] == ""
    assert local.generate_vanta_report() is None
    assert vutils.read_vanta_file(str(local._logsdir) + "/vanta.results")["results"] == []


def test_the_reserved_attribute_is_not_written(local):
    local.start_testsuite(dict(SUITE))
    local._kivreport.testsuite.vanta.set_args(attributes=[{"name": "custom_attr_c", "value": "v"},
                                                          {"name": "test_suite", "value": "renamed"}])
    g, _, _ = local.generate_vanta_results()
    assert g.fields() == {"test_suite": "renamed", "custom_attr_c": {"archive_file": "a.zip"}}
    assert "custom_attr_c is reserved" in task_log(local)


def test_nil_and_odd_values_in_the_tree_still_give_records(local, tmp_path):
    suite = play_run(local)
    tc1 = suite.jobrun.testscripts[0].testcases[0]
    tc1.initinfo.description = None
    tc1.starttime = None
    tc1.result.value = None
    tc1.vantaextra = None
    tc1.sections[0].runinfo.diags.items.append(5)
    tc1.sections[0].teststages[1].runinfo = None
    suite.stoptime = None
    record = local.get_vanta_resultrecord(tc1)
    assert (record["descr"], record["starttime"], record["result"]) == (None, "", "")
    assert record["diag"] == "A1\nA\nS\n5" and "owner" not in record.fields()
    local.generate_vanta_report()
    doc = vutils.read_vanta_file(str(tmp_path / "vanta.results"))
    assert doc["results"][2] == record.fields() and doc["summary"]["end_time"] == ""


def test_a_counter_that_is_not_a_number_fails_before_any_file(local, tmp_path):
    local.start_testsuite(dict(SUITE))
    local._kivreport.testsuite.summary.passed = "many"
    with pytest.raises(TypeError, match="passed"):
        local.generate_vanta_report()
    assert not list(tmp_path.glob("*.results"))


def test_get_vanta_resultrecord_takes_tests_only(local):
    local.start_testsuite(dict(SUITE))
    with pytest.raises(TypeError, match="test case or a subtest"):
        local.get_vanta_resultrecord(local._kivreport.testsuite)
    with pytest.raises(TypeError, match="test case or a subtest"):
        local.get_vanta_resultrecord({"tcid": "x"})


# --- the results file ------------------------------------------------------------------------------

@pytest.mark.parametrize("kw,name", [({}, "vanta.results"), ({"filename": "run7"}, "run7.results"),
                                     ({"filename": "run7", "post": False}, "run7.results"),
                                     ({"post": 0, "dns": "never.read"}, "vanta.results")])
def test_the_report_writes_the_records_and_uploads_nothing(local, tmp_path, kw, name):
    play_run(local)
    assert local.generate_vanta_report(req(**kw)) is None
    g, results, s = local.generate_vanta_results()
    doc = vutils.read_vanta_file(str(tmp_path / name))
    assert doc["global"] == g.fields() and doc["summary"] == s.fields()
    assert doc["results"] == [r.fields() for r in results]
    assert "Uploading results" not in task_log(local)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.endswith((".results", ".tmp"))) == [name]


def test_the_results_file_has_the_mode_of_every_report_and_takes_long_names(local, tmp_path):
    play_run(local)
    long_prefix = "r" * (255 - len(".results"))
    old = os.umask(0o022)
    try:
        local.generate_xml_reports(req())
        local.generate_vanta_report(req(filename=long_prefix))
        local.generate_vanta_report(req())
    finally:
        os.umask(old)
    details = os.stat(tmp_path / "ResultsDetails.xml").st_mode & 0o777
    assert details == 0o644
    for name in (long_prefix + ".results", "vanta.results"):
        assert os.stat(tmp_path / name).st_mode & 0o777 == details


def test_the_results_file_is_utf8_whatever_the_values(local, tmp_path):
    local.start_testsuite(dict(SUITE, name="Prüfung ✓"))
    local.generate_vanta_report()
    raw = (tmp_path / "vanta.results").read_bytes()
    assert "Prüfung ✓".encode() in raw


@pytest.mark.parametrize("prefix,error", [
    ("../x", "StrInvalidOptionError"), ("a/b", "StrInvalidOptionError"), ("", "StrInvalidOptionError"),
    ("..", "StrInvalidOptionError"), (".", "StrInvalidOptionError"), ("a\0b", "StrInvalidOptionError"),
    (7, "TypeMismatchError"), (None, "TypeMismatchError"),
])
def test_a_prefix_that_is_not_a_plain_name_is_refused(local, tmp_path, prefix, error):
    local.start_testsuite(dict(SUITE))
    before = set(os.listdir(tmp_path)) | set(os.listdir(tmp_path.parent))
    with pytest.raises(Exception) as got:
        local.generate_vanta_report(req(filename=prefix))
    assert type(got.value).__name__ == error and "filename" in str(got.value)
    assert set(os.listdir(tmp_path)) | set(os.listdir(tmp_path.parent)) == before


def test_a_failed_write_keeps_the_old_file_whole(tmp_path, monkeypatch):
    g = GlobalRecord(test_suite="s", custom_attr_c={})
    s = SummaryRecord(**{k: 0 for k in SummaryRecord.REQUIRED})
    vutils.write_vanta_file(str(tmp_path), "r", g, [], s)
    before = (tmp_path / "r.results").read_bytes()

    def broken(fd):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(os, "fsync", broken)
    with pytest.raises(OSError):
        vutils.write_vanta_file(str(tmp_path), "r", GlobalRecord(test_suite="new", custom_attr_c={}), [], s)
    assert (tmp_path / "r.results").read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["r.results"]


def no_directory(local, tmp_path, monkeypatch):
    (tmp_path / "logs").mkdir()
    r = KivRunner(str(tmp_path / "logs"), "task.log")
    r.register_client(ME["clienthost"], ME["pid"], "none", "0")
    os.remove(tmp_path / "logs" / "task.log")
    (tmp_path / "logs").rmdir()
    return r, tmp_path / "logs"


def a_directory_in_its_place(local, tmp_path, monkeypatch):
    (tmp_path / "vanta.results").mkdir()
    return local, tmp_path


def a_full_disk(local, tmp_path, monkeypatch):
    def broken(fd):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(os, "fsync", broken)
    return local, tmp_path


@pytest.mark.parametrize("how, error, reason", [
    (no_directory, "FileNotFoundError", "[Errno 2] No such file or directory"),
    (a_directory_in_its_place, "IsADirectoryError", "[Errno 21] Is a directory"),
    (a_full_disk, "OSError", "[Errno 28] No space left on device"),
])
def test_a_results_file_that_cannot_be_written_is_named_in_the_error(local, tmp_path, monkeypatch, how, error,
                                                                      reason):
    runner, logs = how(local, tmp_path, monkeypatch)
    runner.start_testsuite(dict(SUITE))
    with pytest.raises(OSError) as got:
        runner.generate_vanta_report(req())
    # The file the caller asked for, not the temporary one it is written through.
    assert type(got.value).__name__ == error
    assert str(got.value) == f"{reason}: '{logs}/vanta.results'"
    if logs.exists():
        assert not [p.name for p in logs.iterdir() if p.name.endswith(".tmp")]


@pytest.mark.parametrize("cls,fields,message", [
    (GlobalRecord, {"test_suite": "s"}, "custom_attr_c"),
    (GlobalRecord, {"test_suite": "s", "custom_attr_c": "text"}, "dictionary"),
    (ResultRecord, {"descr": ""}, "id"),
    (SummaryRecord, dict({k: 0 for k in SummaryRecord.REQUIRED}, extra=1), "extra"),
])
def test_records_refuse_incomplete_fields(cls, fields, message):
    with pytest.raises(TypeError, match=message):
        cls(**fields)


# --- the upload ------------------------------------------------------------------------------------

class Receiver:
    """An HTTP server of the test on the loopback address that records each POST and answers with
    `status`."""

    def __init__(self, status=200):
        received = self.received = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                received.append({"path": self.path, "type": self.headers["Content-Type"], "body": json.loads(body)})
                reply = b'{"imported": true}'
                self.send_response(status)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = f"127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.close()


def test_an_upload_reaches_the_named_host(local, tmp_path, receiver):
    play_run(local)
    got = local.generate_vanta_report(req(post=True, dns=receiver.address, folder="f", config_id="c9",
                                          importer_options="-a 'b c'", filename="run7", password="hunter22",
                                          project="p"))
    assert got is True
    (sent,) = receiver.received
    assert sent["path"] == "/import" and sent["type"].startswith("application/json")
    body = sent["body"]
    assert body["results"] == vutils.read_vanta_file(str(tmp_path / "run7.results"))
    assert (body["user"], body["folder"], body["config_id"], body["commands"]) == ("sub", "f", "c9", None)
    assert body["options"] == ["-a", "b c"]
    # Only the keys the report does not know travel as keywords.
    assert body["extra"] == {"password": "hunter22", "project": "p"}
    log = task_log(local)
    assert "Uploading results to VANTA. Might take some time..." in log
    assert "hunter22" not in log


def test_the_upload_defaults_to_the_suite_host_and_submitter(local, tmp_path, receiver):
    suite = play_run(local)
    suite.vanta.dnsname = f"http://{receiver.address}/"
    commands = tmp_path / "cmds.txt"
    commands.write_text("reboot\n")
    assert local.generate_vanta_report(req(post=True, dns="", vanta_user=None, norix_commands_file=str(commands),
                                           importer_options=["--x", 3])) is True
    body = receiver.received[0]["body"]
    assert (body["user"], body["commands"], body["options"], body["extra"]) == ("sub", "reboot\n", ["--x", "3"], {})


def test_leftover_keys_named_like_the_importer_parameters_travel_as_extra(local, receiver):
    play_run(local)
    leftover = {"user": "alice", "path": "/elsewhere", "commands_file": "c", "timeout": 5, "extra": 1}
    assert local.generate_vanta_report(req(post=True, dns=receiver.address, **leftover)) is True
    assert receiver.received[0]["body"]["extra"] == leftover


@pytest.mark.parametrize("how", ["refused", "http error", "no host"])
def test_a_failed_upload_is_logged_and_keeps_the_file(local, tmp_path, free_port, how):
    play_run(local)
    kw = {"refused": {"dns": f"127.0.0.1:{free_port}"}, "no host": {}}.get(how)
    failing = None
    if how == "http error":
        failing = Receiver(status=500)
        kw = {"dns": failing.address}
    try:
        got = local.generate_vanta_report(req(post=True, token="s3cr3t-value", **kw))
    finally:
        if failing:
            failing.close()
    assert got is False
    assert vutils.read_vanta_file(str(tmp_path / "vanta.results"))["global"]["test_suite"] == "job1"
    lines = [line for line in task_log(local).splitlines() if "Uploading results to VANTA failed" in line]
    assert len(lines) == 1 and "ERROR" in lines[0]
    assert "s3cr3t-value" not in task_log(local)


# --- through a real server -------------------------------------------------------------------------

def test_the_methods_from_a_plain_xml_rpc_peer(local, tmp_path, receiver):
    play_run(local)
    want = [r.fields() for r in local.generate_vanta_results()[1]]
    local.start_server()
    peer = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{local.port}/RPC2", allow_none=True)
    assert peer.generate_vanta_report(req(filename="remote")) is None
    assert [r for r in vutils.read_vanta_file(str(tmp_path / "remote.results"))["results"]] == want
    assert peer.generate_vanta_report(req(post=True, dns=receiver.address)) is True
    assert receiver.received[0]["body"]["results"]["results"] == want
    # The builders are reachable by name but cannot be called remotely.
    for call in (lambda: peer.generate_vanta_results(req()), lambda: peer.get_vanta_resultrecord(req())):
        with pytest.raises(xmlrpc.client.Fault) as got:
            call()
        assert got.value.faultCode == 1
    with pytest.raises(xmlrpc.client.Fault) as got:
        peer.generate_vanta_report(req(filename="../escape"))
    assert got.value.faultCode == 1 and "StrInvalidOptionError" in got.value.faultString
    assert not (tmp_path.parent / "escape.results").exists()


# --- without the package ---------------------------------------------------------------------------

ABSENT = r'''
import json, logging, sys, xmlrpc.client
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(levelname)s %(name)s %(message)s")
sys.modules["tavrin.halvren.vanta"] = None  # the import of the package now fails with ImportError
from tavrin.kivreport.kivrunner import KivRunner
names = ["generate_vanta_report", "generate_vanta_results", "get_vanta_resultrecord"]
r = KivRunner(sys.argv[1], "task.log")
r.start_server()
peer = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{r.port}/RPC2", allow_none=True)
faults = []
for n in names:
    try:
        getattr(peer, n)({})
    except xmlrpc.client.Fault as f:
        faults.append([f.faultCode, f.faultString])
listed = peer.system.listMethods()
r.terminate_server()
print("RESULT " + json.dumps({"present": [n for n in names if hasattr(KivRunner, n)], "faults": faults,
                              "listed": [n for n in names if n in listed],
                              "others": hasattr(KivRunner, "generate_diagnostics_report")}))
'''


def test_without_the_package_the_methods_do_not_exist(tmp_path):
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", ABSENT, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    (line,) = [x for x in out.stdout.splitlines() if x.startswith("RESULT ")]
    got = json.loads(line[len("RESULT "):])
    assert got["present"] == [] and got["listed"] == [] and got["others"] is True
    assert [code for code, _ in got["faults"]] == [1, 1, 1]
    assert all("is not supported" in text for _, text in got["faults"])
    notes = [x for x in out.stdout.splitlines() if "test-management package does not import" in x]
    assert len(notes) == 1 and notes[0].startswith("INFO ")
