"""End-to-end benchmark figures, each as a ratio against a baseline measured in the same run.

Sections register themselves in SECTIONS; `python bench/run.py [name...]` runs all or some of them.
"""
import sys
import timeit
from pathlib import Path

SECTIONS = {}


def section(fn):
    SECTIONS[fn.__name__] = fn
    return fn


def best_of(stmt, number, repeat=5):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def report(name, ours, base, unit="s"):
    scale = 1e6 if unit == "us" else 1
    print(f"{name:<44} ours {ours * scale:10.3f} {unit}  baseline {base * scale:10.3f} {unit}  "
          f"ratio {base / ours:6.2f}x")


def reference_validate(args_def, restrict=False, **kwargs):
    """The checking algorithm written plainly in Python: the baseline."""
    accepted = []
    for entry in args_def:
        name, mand, types = entry[0], entry[1], entry[2]
        valid = entry[3] if len(entry) > 3 else None
        mkeys = entry[4] if len(entry) > 4 else None
        accepted.append(name)
        if mand in ("m", "1", 1) and name not in kwargs:
            raise KeyError(name)
        if name not in kwargs or kwargs[name] is None:
            continue
        if isinstance(types, str) and (types == "*" or types.lower() == "any"):
            continue
        value = kwargs[name]
        if isinstance(types, list):
            if not any(isinstance(value, t) for t in types):
                raise TypeError(name)
        elif not isinstance(value, types):
            raise TypeError(name)
        if isinstance(value, dict):
            if valid is not None:
                for k in value:
                    if k not in valid:
                        raise KeyError(k)
            if mkeys is not None:
                for k in mkeys:
                    if k not in value:
                        raise KeyError(k)
        if isinstance(value, str) and valid is not None and value not in valid:
            raise ValueError(value)
    if restrict:
        for k in kwargs:
            if k not in accepted:
                raise KeyError(k)


@section
def argschecker():
    from tavrin.kivreport.utils.argschecker import ArgsChecker
    defs = [("tcid", 1, str), ("name", 0, str), ("description", 0, str),
            ("result", 0, str, ["passed", "failed", "errored"]),
            ("userField", 0, [dict], ["name", "value"], ["name"]), ("pid", 1, [str, int]), ("clienthost", 1, str)]
    kw = dict(tcid="testcase2", name="Test case two", result="passed", userField={"name": "b", "value": "1"},
              pid="4242", clienthost="host1")
    ours = best_of(lambda: ArgsChecker.validate(defs, True, **kw), 20000)
    base = best_of(lambda: reference_validate(defs, True, **kw), 20000)
    report("validate a typical request (Python caller)", ours, base, "us")


@section
def value_text():
    import datetime
    from tavrin.kivreport._package import _value_repr
    value = {"passed": 10, "failed": 2, "rate": 83.33333333333333, "name": "suite 'nightly'",
             "start": datetime.datetime(2026, 12, 17, 4, 5, 6, 789), "tags": ["a", "b", 3.5, None]}
    ours = best_of(lambda: _value_repr(value), 20000)
    base = best_of(lambda: repr(value), 20000)
    report("repr of a typical dict (incl. conversion)", ours, base, "us")


@section
def redaction():
    """The one redaction of the task log, which every line passes. Lines: the task log's own writer
    (which hides what a line holds) against a plain file's write and flush of the same line. Traced
    calls: `log_it` (which first works out what the call's values hide, then searches every line
    written while it runs for them) against a plain Python decorator that writes the same lines
    through the interpreter's logging and hides nothing, and a call hiding values against the same
    call hiding none."""
    import logging
    import os
    import tempfile
    from tavrin.kivreport.kivrunner import KivRunner
    from tavrin.kivreport.toplevel.decorators import log_it

    tmp = tempfile.mkdtemp()
    runner = KivRunner(tmp, "task.log")  # noqa: F841 (its task log takes the records below)
    writer = next(h for h in logging.getLogger("tavrin.kivreport").handlers if hasattr(h, "_writer"))._writer
    head = "2026-12-18 07:26:46,857: tavrin.kivreport.bench: INFO: "
    lines = {
        "nothing to hide": "Testcase tc42 of script s7 started at step 3 of 10 (host1, pid 4242): ok",
        "a secret option": "running importer -v --password S3cr3t-x --name nightly",
        "dict with secrets, address": "posting {'user': 'me', 'password': 'S3cr3t x', 'dns': 'http://u:p@h/x'}",
    }
    with open(os.path.join(tmp, "plain.log"), "a") as f:
        def plain_write(line):
            f.write(line)
            f.flush()
        for name, line in lines.items():
            line = head + line + "\n"
            report(f"task-log line, {name}", best_of(lambda: writer.write(line), 20000),
                   best_of(lambda: plain_write(line), 20000), "us")

    plain = logging.getLogger("bench.plain")
    plain.propagate = False
    plain.setLevel(logging.DEBUG)
    handler = logging.FileHandler(os.path.join(tmp, "plain.log"))
    handler.setFormatter(logging.Formatter("%(asctime)s: %(name)s: %(levelname)s: %(message)s"))
    plain.addHandler(handler)

    def plain_log_it(func):
        def traced(*args, **kwargs):
            plain.debug("############### Entering %s ###############", func.__name__)
            plain.debug("Arguments are: %r, %r", args, kwargs)
            result = func(*args, **kwargs)
            plain.debug("Returning %s", result)
            plain.debug("############### Exiting %s  ###############", func.__name__)
            return result
        return traced

    def steps(request):
        for i in range(10):
            writer.write(f"{head}step {i} of {request['tcid']} done\n")

    request = {"clienthost": "host1", "pid": "4242", "tcid": "testcase2", "logfilepath": "/var/log/run/tc2.log",
               "description": "Checks the ping over the management port",
               "userField": [{"name": "build", "value": "1.2.3"}]}
    hiding = dict(request, password="C:\\vault\\it's-S3cr3t", options="-v --token T0k3n --name x",
                  userField=[{"name": "DB_Password", "value": "multi\nline"}])
    ours, theirs = log_it(steps), plain_log_it(steps)
    base = best_of(lambda: ours(request), 2000)
    report("traced call and 10 lines, typical request", base, best_of(lambda: theirs(request), 2000), "us")
    report("  the same, hiding values, against none", best_of(lambda: ours(hiding), 2000), base, "us")

    # Lines that quote a hidden value escaped (an error's representation in another, JSON, ascii()):
    # each such line is read with its escapes undone before the search.
    def quoting(request):
        for i in range(10):
            writer.write(f"{head}step {i}: {request.get('password', request['tcid'])!r:.80} in {ascii(request)!r:.200}\n")

    quoted = log_it(quoting)
    report("  the same, lines quoting values escaped", best_of(lambda: quoted(hiding), 2000),
           best_of(lambda: quoted(request), 2000), "us")
    plain.removeHandler(handler)
    handler.close()


BASELINE_SERVER = """
import sys
from xmlrpc.server import SimpleXMLRPCServer
srv = SimpleXMLRPCServer(("127.0.0.1", 0), allow_none=True, logRequests=False)
srv.register_function(lambda clienthost, pid, parenthost, parentpid: None, "register_client")
print(srv.server_address[1], flush=True)
srv.serve_forever()
"""

WRK_SCRIPT = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml"
wrk.body = [[%s]]
"""


def run_wrk(port, body, seconds=5, threads=2, conns=8, pid=None):
    """One wrk run; returns (requests/s, latency percentiles in us, non-2xx count, server CPU us per
    request or None). The CPU figure is read from /proc for `pid` (user + system time)."""
    import re
    import shutil
    import subprocess
    import tempfile
    wrk = shutil.which("wrk")
    if not wrk:
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(WRK_SCRIPT % body)
    cpu0 = _cpu_seconds(pid)
    out = subprocess.run([wrk, f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--latency", "-s", f.name,
                          f"http://127.0.0.1:{port}/RPC2"], capture_output=True, text=True, check=True).stdout
    cpu1 = _cpu_seconds(pid)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    lat = {}
    for pct, val, unit in re.findall(r"^\s+(50|90|99)%\s+([\d.]+)(us|ms|s)", out, re.M):
        lat[pct] = float(val) * {"us": 1, "ms": 1e3, "s": 1e6}[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    cpu = (cpu1 - cpu0) / total * 1e6 if cpu0 is not None and cpu1 is not None and total else None
    return rps, lat, int(errors.group(1)) if errors else 0, cpu


def _cpu_seconds(pid):
    """User + system CPU time of a process, in seconds; None when it cannot be read."""
    import os
    if pid is None:
        return None
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return None


def _span(values, fmt="{:.2f}"):
    lo, hi = min(values), max(values)
    return fmt.format(lo) if lo == hi else f"{fmt.format(lo)}-{fmt.format(hi)}"


ROUNDS = int(__import__("os").environ.get("KIV_BENCH_ROUNDS", "3"))


@section
def server():
    """Requests per second of one cheap remote call (registration of a known client: a tree look-up,
    dispatch and the call trace into the task log), ours against the interpreter's own server, in
    alternating rounds; ratios are given as the range over the rounds."""
    import subprocess
    import tempfile
    import xmlrpc.client
    from tavrin.kivreport.kivrunner import KivRunner
    body = xmlrpc.client.dumps(("host1", "4242", "host0", "1"), "register_client")
    untraced = xmlrpc.client.dumps(({},), "get_stack_size")
    runner = KivRunner(tempfile.mkdtemp(), "bench.log")
    runner.start_server()
    base = subprocess.Popen([sys.executable, "-c", BASELINE_SERVER], stdout=subprocess.PIPE, text=True)
    try:
        base_port = int(base.stdout.readline())
        xmlrpc.client.ServerProxy(f"http://127.0.0.1:{runner.port}/RPC2").register_client(
            "host1", "4242", "host0", "1")
        rounds = []
        for _ in range(ROUNDS):
            ours = run_wrk(runner.port, body, pid=runner.pid)
            if ours is None:
                print("server: wrk not found, skipped")
                return
            theirs = run_wrk(base_port, body, pid=base.pid)
            # the same path without the call trace (an untraced method), to show what logging costs
            plain = run_wrk(runner.port, untraced, pid=runner.pid)
            rounds.append((ours, theirs, plain))
            for name, (rps, lat, errs, cpu) in (("ours", ours), ("SimpleXMLRPCServer", theirs),
                                                ("ours, untraced", plain)):
                print(f"  server {name:<20} {rps:10.0f} req/s  p50 {lat.get('50', 0):7.0f} us  "
                      f"p99 {lat.get('99', 0):7.0f} us  CPU {cpu or 0:6.1f} us/req  non-2xx {errs}")
        traced = [o[0] / t[0] for o, t, _ in rounds]
        bare = [p[0] / t[0] for _, t, p in rounds]
        cpu = [o[3] for o, _, _ in rounds if o[3]]
        cpu_plain = [p[3] for _, _, p in rounds if p[3]]
        print(f"{'server traced call, req/s (wrk 2x8 conns)':<44} ratio {_span(traced)}x over {ROUNDS} rounds "
              f"(target 8x); server CPU {_span(cpu, '{:.1f}')} us/req")
        print(f"{'server untraced call, req/s (wrk 2x8 conns)':<44} ratio {_span(bare)}x over {ROUNDS} rounds; "
              f"server CPU {_span(cpu_plain, '{:.1f}')} us/req")
    finally:
        base.terminate()
        base.wait()
        runner.terminate_server()


@section
def client():
    """Latency of one remote call from Python: KivClient (its ping and the call, as its contract
    says) against the interpreter's ServerProxy sending the same two requests, both on our server;
    ratios are given as the range over the rounds."""
    import tempfile
    import xmlrpc.client
    from tavrin.kivreport.client import KivClient
    from tavrin.kivreport.kivrunner import KivRunner
    runner = KivRunner(tempfile.mkdtemp(), "bench.log")
    runner.start_server()
    try:
        c = KivClient(port=runner.port, servername="127.0.0.1", ppid="1")
        c.connect()
        proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{runner.port}", allow_none=True)
        ident = {"pid": c._pid, "clienthost": c._hostname}

        def theirs():
            proxy.test_connection()
            proxy.get_stack_size(ident)
        ratios, ours_t, base_t = [], [], []
        for _ in range(ROUNDS):
            ours = best_of(lambda: c.get_stack_size(), 2000)
            base = best_of(theirs, 2000)
            ours_t.append(ours * 1e6)
            base_t.append(base * 1e6)
            ratios.append(base / ours)
        print(f"{'client remote call (ping + call)':<44} ours {_span(ours_t, '{:.0f}')} us  "
              f"ServerProxy {_span(base_t, '{:.0f}')} us  ratio {_span(ratios)}x over {ROUNDS} rounds (target 3x)")
    finally:
        runner.terminate_server()


# --- ResultsDetails.xml of a large run -------------------------------------------------------------
# Each side runs in a child process of its own, so that its peak resident memory is its own. Two
# shapes: "bench" (test cases with three fields, steps with four) and "real" (the unit of a large
# run: test cases with eleven fields, steps with ten: cross reference, log slice, result, texts short
# and long, integers, date-times with microseconds, one or two attributes, the parent link). Every
# side prints: write seconds, peak RSS, RSS before writing, RSS before building (bytes).

_STATM = r"""
import resource
def rss_now():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()
def peak_rss():
    # The high-water mark of this process's own memory since it was started. ru_maxrss would not
    # do: a child started from the bench carries the bench's own peak over into it.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")
"""

_DETAILS_OURS = _STATM + r"""
import datetime, resource, sys, time
from tavrin.kivreport.toplevel.kivreport_top import KivReport
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement as E
shape, cases, steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t0 = datetime.datetime(2024, 5, 1, 8, 0, 0)
report = KivReport()
script = E(); script.tag = "testscript"
start_rss = rss_now()
tcs = []
for c in range(cases):
    tc = E(); tc.tag = "testcase"; tc.attrs = {"tcid": "tc%d" % c}
    if shape == "bench":
        tc.result = "passed"; tc.starttime = t0; tc.runtime = datetime.timedelta(seconds=3)
        tc.steps = []
        for s in range(steps):
            st = E(); st.tag = "step"; st.attrs = {"id": "%d.%d" % (c, s)}
            st.name = "step <%d> & check" % s; st.result = "passed"; st.starttime = t0
            tc.steps.append(st)
    else:
        start = t0.replace(microsecond=c % 1000000)
        tc._parent = script; tc.name = "check the link of port %d" % c
        tc.description = "brings the port up, sends traffic and reads the counters back"
        tc.result = "passed"; tc.starttime = start; tc.stoptime = start
        tc.runtime = datetime.timedelta(microseconds=3000000 + c); tc.logfile = "/var/log/run/tc%d.log" % c
        tc.steps = []
        for s in range(steps):
            st = E(); st.tag = "step"; st.attrs = {"id": "%d.%d" % (c, s), "begin": c * 4096 + s * 256}
            st._parent = tc; st.name = "step %d <send> & check" % s
            st.result = "passed" if s % 7 else "failed"; st.starttime = start
            st.runtime = datetime.timedelta(microseconds=250000 + s); st.file = "tests/link.py"
            st.line = 100 + s; st.size = 256
            tc.steps.append(st)
    tcs.append(tc)
script.testcases = tcs
jobrun = E(); jobrun.tag = "jobrun"; jobrun.testscripts = [script]
report.testsuite.jobrun = jobrun
before = rss_now()
start = time.perf_counter()
report._write_pretty(sys.argv[4])
took = time.perf_counter() - start
peak = peak_rss()
print(took, peak, before, start_rss)
"""

_DETAILS_BASE = _STATM + r"""
import datetime, resource, sys, time
import xml.dom.minidom
import xml.etree.ElementTree as ET
shape, cases, steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t0 = datetime.datetime(2024, 5, 1, 8, 0, 0)
fmt = "%Y-%m-%dT%H:%M:%S"
start_rss = rss_now()
start = time.perf_counter()
root = ET.Element("kivreport", {"xmlns": "http://x/xml/schema/kivreport"})
suite = ET.SubElement(root, "testsuite")
script = ET.SubElement(ET.SubElement(suite, "jobrun"), "testscript")
for c in range(cases):
    tc = ET.SubElement(script, "testcase", {"tcid": "tc%d" % c})
    if shape == "bench":
        ET.SubElement(tc, "result").text = "passed"
        ET.SubElement(tc, "starttime").text = t0.strftime(fmt)
        ET.SubElement(tc, "runtime").text = str(datetime.timedelta(seconds=3))
        for s in range(steps):
            st = ET.SubElement(tc, "step", {"id": "%d.%d" % (c, s)})
            ET.SubElement(st, "name").text = "step <%d> & check" % s
            ET.SubElement(st, "result").text = "passed"
            ET.SubElement(st, "starttime").text = t0.strftime(fmt)
    else:
        begin = t0.replace(microsecond=c % 1000000)
        ET.SubElement(tc, "name").text = "check the link of port %d" % c
        ET.SubElement(tc, "description").text = "brings the port up, sends traffic and reads the counters back"
        ET.SubElement(tc, "result").text = "passed"
        ET.SubElement(tc, "starttime").text = begin.strftime(fmt)
        ET.SubElement(tc, "stoptime").text = begin.strftime(fmt)
        ET.SubElement(tc, "runtime").text = str(datetime.timedelta(microseconds=3000000 + c))
        ET.SubElement(tc, "logfile").text = "/var/log/run/tc%d.log" % c
        for s in range(steps):
            st = ET.SubElement(tc, "step", {"id": "%d.%d" % (c, s), "begin": str(c * 4096 + s * 256)})
            ET.SubElement(st, "name").text = "step %d <send> & check" % s
            ET.SubElement(st, "result").text = "passed" if s % 7 else "failed"
            ET.SubElement(st, "starttime").text = begin.strftime(fmt)
            ET.SubElement(st, "runtime").text = str(datetime.timedelta(microseconds=250000 + s))
            ET.SubElement(st, "file").text = "tests/link.py"
            ET.SubElement(st, "line").text = str(100 + s)
            ET.SubElement(st, "size").text = "256"
before = rss_now()
text = xml.dom.minidom.parseString(ET.tostring(root)).toprettyxml(indent="  ")
with open(sys.argv[4], "w") as f:
    f.write(text)
took = time.perf_counter() - start
peak = peak_rss()
print(took, peak, before, start_rss)
"""


def _run_native(shape, cases, steps, path):
    import subprocess
    exe = Path(__file__).resolve().parent.parent / "build" / "dev" / "bench" / "details_bench"
    out = subprocess.run([str(exe), shape, str(cases), str(steps), path], check=True, capture_output=True,
                         text=True).stdout.split()
    return float(out[0]), int(out[1]), int(out[2]), int(out[3])


def _run_side(code, shape, cases, steps, path):
    import subprocess
    out = subprocess.run([sys.executable, "-c", code, shape, str(cases), str(steps), path],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1]), int(out[2]), int(out[3])


def _details(shape):
    import os
    import tempfile
    cases = int(os.environ.get("KIV_BENCH_CASES", "100000"))
    steps = int(os.environ.get("KIV_BENCH_STEPS", "10"))
    base_cases = int(os.environ.get("KIV_BENCH_BASE_CASES", str(cases)))
    with tempfile.TemporaryDirectory() as d:
        sides = {"native tree (as the server holds it)": _run_native(shape, cases, steps, os.path.join(d, "native.xml")),
                 "tree built from Python": _run_side(_DETAILS_OURS, shape, cases, steps, os.path.join(d, "ours.xml"))}
        base_t, base_peak, _, base_start = _run_side(_DETAILS_BASE, shape, base_cases, steps,
                                                     os.path.join(d, "base.xml"))
        size = os.path.getsize(os.path.join(d, "ours.xml"))
    scale = cases / base_cases
    elements = cases * (1 + steps)
    base_per = (base_peak - base_start) / (base_cases * (1 + steps))
    print(f"ResultsDetails.xml, {shape} shape: {elements} report elements ({size / 2**20:.0f} MiB of XML)"
          + ("" if scale == 1 else f"; baseline measured at {base_cases * (1 + steps)} and scaled x{scale:g}"))
    print(f"  baseline (ET + minidom) peak above start: {base_per:7.0f} bytes per element")
    for name, (ours_t, ours_peak, ours_before, ours_start) in sides.items():
        per = (ours_before - ours_start) / elements
        print(f"  {name}:")
        report("    write time (pretty writer vs ET + minidom)", ours_t, base_t * scale)
        print(f"    live tree {per:7.0f} bytes per element; baseline peak / tree {base_per / per:5.1f}x (target 10x)")
        print(f"    peak RSS: ours {ours_peak / 2**20:8.0f} MiB, baseline {base_peak * scale / 2**20:8.0f} MiB; "
              f"ratio {base_peak * scale / ours_peak:.1f}x; writing adds {(ours_peak - ours_before) / 2**20:.0f} MiB")


@section
def results_details():
    _details("bench")


@section
def results_details_real():
    _details("real")


# Baseline of the element sizes: the same fields kept the interpreter's way, in instance dictionaries.
_ELEMENT_BASE = r"""
import datetime, sys, tracemalloc

class E:
    def __init__(self, **fields):
        self.__dict__.update(fields)

def now():
    return datetime.datetime.now()

def timed(**fields):
    start, stop = now(), now()
    return dict(starttime=start, **fields, stoptime=stop, runtime=stop - start)

def runinfo():
    return E(tag="runinfo", userfields=[], aborts=[], pauses=[], errors=[], diags=E(tag="diag", items=[]),
             comments=E(tag="comment", items=[]))

def logfile(tag="logfile"):
    return E(tag=tag, attrs={"begin": 0, "size": -1}, filepath="")

def result():
    return E(tag="result", attrs={"mode": "auto"}, value="")

def script():
    return E(tag="script", name="", path="", version="")

def filled(make, **fields):
    e = make()
    e.__dict__.update(fields)
    return e

MAKERS = {
    "Result": result,
    "Result (value set)": lambda: filled(result, value="passed"),
    "LogFile": logfile,
    "LogFile (slice set)": lambda: E(tag="logfile", attrs={"begin": 123456, "size": 7890},
                                     filepath="/logs/run/TaskLog.script.log"),
    "XRef": lambda: E(tag="xref", file="", line=""),
    "XRef (file and line set)": lambda: E(tag="xref", file="/src/tests/test_feature.py", line=42),
    "Checkpoint": lambda: E(tag="checkpoint", name="", result=""),
    "Image": lambda: E(tag="image", name="", directory=""),
    "Pause": lambda: E(tag="pause", **timed(condition="", pausefile="")),
    "ErrorType": lambda: E(tag="error", cause="info", logfile=logfile("info"), children=["cause", "logfile"],
                           _cause_options=["script", "device", "info"]),
    "Summary": lambda: E(aborted=0, passed=0, passx=0, blocked=0, skipped=0, errored=0, failed=0, unknown=0,
                         never_ran=0),
    "KivHandler": lambda: E(tag="kivhandler", **timed(name="", condition="", runinfo=None)),
    "InfraHandlerSection": lambda: E(tag="infrahandler", name="noname", **timed(error=None), runinfo=runinfo(),
                                     initinfo=E(tag="initinfo", logfile=logfile())),
    "InfraHandlerInitInfo": lambda: E(tag="initinfo", logfile=logfile()),
    "Clean": lambda: E(tag="clean", **timed(), initinfo=E(tag="initinfo", pargs="", script=script()),
                       runinfo=runinfo(), result=result()),
    "CleanInit": lambda: E(tag="initinfo", pargs="", script=script()),
    "JobRun": lambda: E(tag="jobrun", **timed(testscripts=[]), result=result(), runinfo=runinfo()),
    "MailEnclosure": lambda: E(tag="mailEnclosure", location=""),
    "TSHalt": lambda: E(tag="abort", time="", type=""),
    "ResultTally": lambda: E(tag="resulttally", NumAbort="", NumPass="", NumBlock="", NumSkip="", NumPauses="",
                             NumCleans="", NumReloads="", NumCrashes=""),
    "RollUpOutcome": lambda: E(tag="rollupOutcome", value=""),
}

n = int(sys.argv[1])
tracemalloc.start()
for name, make in MAKERS.items():
    held = [None] * n
    before = tracemalloc.get_traced_memory()[0]
    for i in range(n):
        held[i] = make()
    print(name, (tracemalloc.get_traced_memory()[0] - before) / n, sep="\t")
    del held
"""


@section
def element_sizes():
    """Heap bytes per element of the suite, infrastructure, handler and result classes as the server
    holds them, against the same fields kept in the interpreter's instance dictionaries."""
    import subprocess
    n = 20000
    exe = Path(__file__).resolve().parent.parent / "build" / "dev" / "bench" / "elements_bench"
    ours = subprocess.run([str(exe), str(n)], check=True, capture_output=True, text=True).stdout
    base = subprocess.run([sys.executable, "-c", _ELEMENT_BASE, str(n)], check=True, capture_output=True,
                          text=True).stdout
    theirs = dict(line.split("\t") for line in base.splitlines())
    print("bytes per element (native, as the server holds them) vs the interpreter's objects")
    for line in ours.splitlines():
        name, size = line.split("\t")
        b = float(theirs[name])
        print(f"  {name:<28} ours {float(size):7.0f} B  baseline {b:7.0f} B  ratio {b / float(size):5.2f}x")


# --- A test script of many test cases, built through the element operations ---------------------

_ET_BASELINE = _STATM + r"""
import re, resource, sys, time, tracemalloc
import xml.dom.minidom
import xml.etree.ElementTree as ET
compact, out, cases = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(compact, encoding="utf-8") as f:
    text = f.read()
# The root's namespace declarations would make the element tree rename every tag; the report's
# elements are built without them, so they are left out here too.
text = re.sub(r' xmlns(:\w+)?="[^"]*"', "", text, count=3)
tracemalloc.start()
root = ET.fromstring(text)
live = tracemalloc.get_traced_memory()[0]
tracemalloc.stop()
del text
start = time.perf_counter()
text = xml.dom.minidom.parseString(ET.tostring(root)).toprettyxml(indent="  ")
with open(out, "w", encoding="utf-8") as f:
    f.write(text)
took = time.perf_counter() - start
print(live / cases, took, peak_rss())
"""


def _testscript_native(cases, steps, pretty, compact=None):
    import subprocess
    exe = Path(__file__).resolve().parent.parent / "build" / "dev" / "bench" / "testscript_bench"
    args = [str(exe), str(cases), str(steps), pretty] + ([compact] if compact else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()
    keys = ("build", "unit_bytes", "write", "peak", "tc_start_first", "tc_start_last", "step_start_10",
            "step_start_10000")
    return dict(zip(keys, map(float, out)))


@section
def testscript_unit():
    """A test case with one section of ten steps (each with cross reference, log slice and result) is
    the unit of a large run: built natively through the add operations, as the server's requests do,
    then written with the pretty writer; against the interpreter's element tree holding the same
    report (parsed from our own compact output) and its DOM printer, in the same run."""
    import os
    import re
    import subprocess
    import tempfile
    cases = int(os.environ.get("KIV_BENCH_CASES", "100000"))
    steps = int(os.environ.get("KIV_BENCH_STEPS", "10"))
    base_cases = int(os.environ.get("KIV_BENCH_BASE_CASES", str(min(cases, 10000))))
    with tempfile.TemporaryDirectory() as d:
        ours = _testscript_native(cases, steps, os.path.join(d, "ours.xml"))
        os.remove(os.path.join(d, "ours.xml"))
        small = _testscript_native(base_cases, steps, os.path.join(d, "small.xml"), os.path.join(d, "small-compact.xml"))
        out = subprocess.run([sys.executable, "-c", _ET_BASELINE, os.path.join(d, "small-compact.xml"),
                              os.path.join(d, "base.xml"), str(base_cases)],
                             check=True, capture_output=True, text=True).stdout.split()
        base_unit, base_write, base_peak = float(out[0]), float(out[1]), float(out[2])
        with open(os.path.join(d, "small.xml"), encoding="utf-8") as f:
            ours_text = re.sub(r' xmlns(:\w+)?="[^"]*"', "", f.read(), count=3)
        with open(os.path.join(d, "base.xml"), encoding="utf-8") as f:
            same = ours_text == f.read()
    scale = cases / base_cases
    print(f"Test script of {cases} test cases x {steps} steps (baseline at {base_cases} test cases"
          + ("" if scale == 1 else f", scaled x{scale:g}") + f"; the two printers wrote the same bytes: {same})")
    print(f"  build natively: {ours['build']:.2f} s, {ours['build'] / cases * 1e6:.1f} us per test case with its steps")
    print(f"  live tree: {ours['unit_bytes']:.0f} bytes per unit; the interpreter's element tree of the same report:"
          f" {base_unit:.0f} bytes per unit; ratio {base_unit / ours['unit_bytes']:.2f}x (design target 10x)")
    report("  pretty write (ours vs ET + minidom)", ours["write"], base_write * scale)
    print(f"  peak RSS: ours {ours['peak'] / 2**20:.0f} MiB, baseline {base_peak * scale / 2**20:.0f} MiB (scaled)")
    print(f"  test-case start (look-up, add, link): {ours['tc_start_first']:.1f} us among the first ten,"
          f" {ours['tc_start_last']:.1f} us among the last ten of {cases}")
    print(f"  step start in one section: {ours['step_start_10']:.1f} us at the 10th step,"
          f" {ours['step_start_10000']:.1f} us at the 10000th")
    # Where a unit's bytes go, part by part, each measured on many copies held at once.
    exe = Path(__file__).resolve().parent.parent / "build" / "dev" / "bench" / "unit_bench"
    parts = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout
    for line in parts.splitlines():
        if line.startswith(("step of a request", "unit:")):
            name, rest = line.split("  ", 1)
            target = 500 if name.startswith("step") else 6000
            print(f"  {name}: {rest.split()[0]} bytes (target at most {target})")


# --- test summaries and rerun information of a large run --------------------------------------------
# Ours: the run is built in a child process through the server's own request handlers, called
# in-process (start_testcase, start_testsegment, start_teststage ... with their checks; the call
# trace is switched off for the build), then the server is forked with that tree and asked over
# HTTP. Baseline: the same queries written plainly in Python over plain objects of the same shape,
# answered by the interpreter's SimpleXMLRPCServer. The bench process is the client of both and
# reads each answer whole without parsing it.

_QUERIES_OURS = r"""
import logging, os, sys, tempfile, time
from tavrin.kivreport.kivrunner import KivRunner
cases, steps = int(sys.argv[1]), int(sys.argv[2])
d = tempfile.mkdtemp()
r = KivRunner(d, "bench.log")
logging.getLogger("tavrin.kivreport").setLevel(logging.WARNING)
log = os.path.join(d, "run.log")
open(log, "w").close()
me = {"clienthost": "h", "pid": "1"}
r.register_client("h", "1", "none", "0")
start = time.perf_counter()
r.start_testsuite(dict(me, name="j", submitter="s", user="u", archivefile="a"))
r.start_jobrun(dict(me))
r.start_testscript(dict(me, logfilepath=log, taskid="T"))
for c in range(cases):
    r.start_testcase(dict(me, tcid="tc%d" % c, logfilepath=log, description="checks port %d" % c))
    r.start_testsegment(dict(me, sectionid="sec", logfilepath=log))
    for s in range(steps):
        r.start_teststage(dict(me, id=str(s), index=str(s), logfilepath=log, name="step %d" % s, continue_=True))
        r.stop_teststage(dict(me, result={"value": "passed"}))
    r.stop_testsegment(dict(me, result={"value": "passed"}))
    r.stop_testcase(dict(me, result={"value": "failed" if c % 5 == 0 else "passed"}))
build = time.perf_counter() - start
r.start_server()
print(build, r.port, flush=True)
sys.stdin.readline()
r.terminate_server()
"""

_QUERIES_BASE = r"""
import datetime, sys
from xmlrpc.server import SimpleXMLRPCServer
cases, steps = int(sys.argv[1]), int(sys.argv[2])

class O:
    def __init__(self, **kw):
        self.__dict__.update(kw)

t0 = datetime.datetime(2024, 5, 1, 8, 0, 0)
tcs = []
for c in range(cases):
    st = [O(index=str(s), name="step %d" % s, result=O(value="passed"), teststages=[]) for s in range(steps)]
    sec = O(name="sec", tag="section", result=O(value="passed"), teststages=st, starttime=t0, extra={},
            xref=O(file=""))
    ii = O(name="tc%d" % c, description="checks port %d" % c, id=O(attrs={"name": "tc%d" % c}), xref=O(file=""))
    tcs.append(O(name=ii.name, tag="testcase", initinfo=ii, extra={},
                 result=O(value="failed" if c % 5 == 0 else "passed"), sections=[sec], subtests=[]))
script = O(initinfo=O(taskid="T"), commonSetup=[], commonVerify=[], commonModify=[], testcases=tcs, commonCleanup=[])
scripts = [script]
CONTAINERS = ("commonSetup", "commonVerify", "commonModify", "testcases", "commonCleanup")

def steps_of(step):
    return {"index": step.index, "name": step.name, "result": step.result.value,
            "steps": [steps_of(s) for s in step.teststages]}

def summary(obj):
    try:
        name = obj.name or obj.tag
    except AttributeError:
        try:
            name = obj.initinfo.name
        except AttributeError:
            name = obj.tag
    try:
        uid = obj.initinfo.id.attrs["name"]
    except (AttributeError, KeyError):
        uid = name
    try:
        description = obj.extra["description"]
    except Exception:
        try:
            description = obj.initinfo.description
        except Exception:
            description = obj.description
    try:
        path = obj.xref.file
    except AttributeError:
        path = obj.initinfo.xref.file
    try:
        module = obj.extra["module"]
    except Exception:
        module = ""
    items = obj.sections if hasattr(obj, "sections") else getattr(obj, "commonsubsegments", [])
    sections = [{"name": s.name, "result": s.result.value, "steps": [steps_of(t) for t in s.teststages]}
                for s in sorted(items, key=lambda s: s.starttime)]
    return {"uid": uid, "name": name, "description": description, "path": path, "module": module,
            "result": obj.result.value, "sections": sections}

def get_summary_test(kwargs):
    answer = {"order": []}
    for s in scripts:
        answer["order"].append(s.initinfo.taskid)
        out = answer[s.initinfo.taskid] = []
        for c in CONTAINERS:
            for item in getattr(s, c):
                out.append(summary(item))
                try:
                    for sub in item.subtests:
                        e = summary(sub)
                        e["name"] = item.initinfo.name + "." + e["name"]
                        out.append(e)
                except Exception:
                    pass
    return answer

def get_rerun_info(kwargs):
    answer = {"order": []}
    for s in scripts:
        answer["order"].append(s.initinfo.taskid)
        rec = answer[s.initinfo.taskid] = {"commonSetup": {}, "testcases": [], "commonCleanup": {}, "testscript": None}
        setup = cleanup = None
        tests = []
        for c in CONTAINERS:
            for item in getattr(s, c):
                e = summary(item)
                if c == "commonSetup":
                    setup = e
                elif c == "commonCleanup":
                    cleanup = e
                else:
                    tests.append(e)
        for key, name, e in (("commonSetup", "common_setup", setup), ("commonCleanup", "common_cleanup", cleanup)):
            if e:
                rec[key] = {"name": name, "result": e["result"].upper()}
                rec["testscript"] = rec["testscript"] or e["path"]
        for e in tests:
            rec["testcases"].append({"name": e["name"], "result": e["result"].upper()})
            rec["testscript"] = rec["testscript"] or e["path"]
    return answer

import threading
srv = SimpleXMLRPCServer(("127.0.0.1", 0), allow_none=True, logRequests=False)
srv.register_function(get_summary_test)
srv.register_function(get_rerun_info)
threading.Thread(target=srv.serve_forever, daemon=True).start()
print(0.0, srv.server_address[1], flush=True)
sys.stdin.readline()
"""


def _ask_whole(port, body):
    """Seconds until the whole answer to `body` is read, and the answer's bytes."""
    import http.client
    import time
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=900)
    try:
        start = time.perf_counter()
        conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        data = conn.getresponse().read()
        took = time.perf_counter() - start
    finally:
        conn.close()
    if b"<fault>" in data[:300]:
        raise RuntimeError("the server answered a fault: " + data[:600].decode(errors="replace"))
    return took, data


def _queries_served(code, cases, steps, methods, rounds):
    """Starts one side's server for a run of that size and asks each method `rounds` times: build
    seconds, then per method (best seconds, answer bytes)."""
    import subprocess
    import xmlrpc.client
    ident = ({"clienthost": "h", "pid": "1"},)
    proc = subprocess.Popen([sys.executable, "-c", code, str(cases), str(steps)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        build, port = proc.stdout.readline().split()
        got = {}
        for method in methods:
            body = xmlrpc.client.dumps(ident, method)
            best, answer = _ask_whole(int(port), body)
            for _ in range(rounds - 1):
                best = min(best, _ask_whole(int(port), body)[0])  # one answer kept: they are large
            got[method] = (best, answer)
        return float(build), got
    finally:
        proc.stdin.write("\n")
        proc.stdin.flush()
        proc.wait(120)


@section
def queries():
    """get_summary_test and get_rerun_info on a run of test cases with one section of ten steps each:
    the time until the whole answer is read and the answer's size, against the same queries answered
    by the interpreter's own server from plain objects (measured at fewer test cases and scaled)."""
    import os
    import subprocess
    import xmlrpc.client
    cases = int(os.environ.get("KIV_BENCH_CASES", "100000"))
    steps = int(os.environ.get("KIV_BENCH_STEPS", "10"))
    base_cases = int(os.environ.get("KIV_BENCH_BASE_CASES", str(min(cases, 10000))))
    scale = cases / base_cases
    methods = ("get_summary_test", "get_rerun_info")
    # The two sides answer alike: checked on a small run first.
    small = [_queries_served(code, 50, steps, methods, 1)[1] for code in (_QUERIES_OURS, _QUERIES_BASE)]
    alike = all(xmlrpc.client.loads(small[0][m][1]) == xmlrpc.client.loads(small[1][m][1]) for m in methods)
    sides = {"ours": _queries_served(_QUERIES_OURS, cases, steps, methods, ROUNDS),
             "base": _queries_served(_QUERIES_BASE, base_cases, steps, methods, ROUNDS)}
    build, ours = sides["ours"]
    _, base = sides["base"]
    exe = Path(__file__).resolve().parent.parent / "build" / "dev" / "bench" / "queries_bench"
    native = subprocess.run([str(exe), str(cases), str(steps), str(ROUNDS)], check=True, capture_output=True,
                            text=True).stdout.split()
    native_build = float(native[0])
    native_times = {"get_summary_test": float(native[1]), "get_rerun_info": float(native[3])}
    print(f"Queries on a run of {cases} test cases x {steps} steps, built through the server's request handlers "
          f"called in-process ({build:.1f} s from Python, {native_build:.1f} s natively), then asked over HTTP; "
          f"baseline at {base_cases} test cases" + ("" if scale == 1 else f", scaled x{scale:g}")
          + f"; both sides give the same answers on a run of 50 test cases: {alike}")
    for method in methods:
        ours_t, ours_body = ours[method]
        base_t, base_body = base[method]
        ours_size, base_size = len(ours_body), len(base_body)
        entries = ""
        if cases <= 20000:
            answer = xmlrpc.client.loads(ours_body)[0][0]["T"]
            entries = f"; {len(answer if method == 'get_summary_test' else answer['testcases'])} entries"
        report(f"  {method} answer time", ours_t, base_t * scale)
        print(f"    of which the server's dispatch alone (request body to answer document): "
              f"{native_times[method]:.3f} s")
        print(f"    answer size: ours {ours_size / 2**20:.1f} MiB ({ours_size / cases:.0f} bytes per test case), "
              f"baseline {base_size * scale / 2**20:.1f} MiB (scaled){entries}")


# The log view of a large run. Both sides build the same run in-process through the server's own
# requests (one section of `steps` steps per test case), then point each section at its slice of one
# large task log; the measured call is the page alone.
_LOGVIEW_RUN = _STATM + r"""
import datetime, os, resource, sys, time
from tavrin.kivreport import _package
from tavrin.kivreport.kivrunner import KivRunner
_package._set_time(datetime.datetime(2024, 5, 1, 8, 0, 0, 250000))  # both sides write the same page
cases, steps, log, out, chunk = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
me = {"clienthost": "h", "pid": "1"}
def req(**kw):
    return dict(me, **kw)
r = KivRunner(os.path.dirname(out), "task.log")
import logging; logging.getLogger("tavrin.kivreport").setLevel(logging.WARNING)  # no call trace
r.register_client("h", "1", "none", "0")
r.start_testsuite(req(name="bench", submitter="s", user="u", archivefile="a"))
r.start_jobrun(req())
r.start_testscript(req(logfilepath=log, taskid="T1"))
for c in range(cases):
    r.start_testcase(req(tcid="tc%d" % c, name="check <port> %d & more" % c, logfilepath=log))
    r.start_testsegment(req(sectionid="section", logfilepath=log))
    for s in range(steps):
        r.start_teststage(req(id="%d" % s, index="%d" % s, logfilepath=log, name="step %d" % s, continue_=False))
        r.stop_teststage(req(result={"value": "passed"}))
    r.stop_testsegment(req(result={"value": "passed"}))
    r.stop_testcase(req(result={"value": "passed"}))
r.stop_testscript(req())
r.stop_jobrun(req())
suite = r._kivreport.testsuite
for c, tc in enumerate(suite.jobrun.testscripts[0].testcases):
    attrs = tc.sections[0].logfile.attrs
    attrs["begin"], attrs["size"] = c * chunk, chunk
"""

_LOGVIEW_OURS = _LOGVIEW_RUN + r"""
before = rss_now()
start = time.perf_counter()
r.generate_html_logs(req(file=out))
took = time.perf_counter() - start
print(took, peak_rss(), before)
"""

# The documented algorithm written plainly in Python over the same tree: a file opened, positioned and
# read per section, decoded in text mode, the page rendered whole by Jinja2 and written in one write.
_LOGVIEW_BASE = _LOGVIEW_RUN + r"""
import datetime
import jinja2
from tavrin.results import Passed, Failed, Errored, Aborted, Blocked, Skipped
def overall(s):
    res = Passed
    for n, v in (("failed", Failed), ("errored", Errored), ("aborted", Aborted), ("blocked", Blocked),
                 ("skipped", Skipped)):
        if getattr(s, n):
            res = res + v
    return res
def generate_html(context):
    page_info = {"testscripts": []}
    for ts in context.jobrun.testscripts:
        script = {"name": ts.initinfo.script.name, "id": ts.initinfo.taskid, "runtime": ts.runtime,
                  "initinfo": ts.initinfo, "testcases": []}
        for item in list(ts.commonSetup) + list(ts.testcases) + list(ts.commonCleanup):
            test = {"name": item.name, "id": item.name, "result": item.result.value, "runtime": item.runtime,
                    "initinfo": None, "sections": []}
            if hasattr(item, "initinfo"):
                test["initinfo"] = item.initinfo
                test["id"] = item.initinfo.id.idtypevalue
                test["metadata"] = {}
                for k, f in (("swversion", "swversion"), ("hwversion", "hwversion"), ("fwversion", "fwversion"),
                             ("tstwversion", "tstversion")):
                    v = getattr(item.initinfo, f)
                    if v not in (None, "none", "None"):
                        test["metadata"][k] = v
            test["display_name"] = test["name"] if test["name"] == test["id"] else "{}: {}".format(test["id"], test["name"])
            sections = getattr(item, "sections", None) or getattr(item, "commonsubsegments", None) or []
            for section in sections:
                with open(section.get_logfilepath(), "rb") as f:
                    f.seek(int(section.logfile.attrs["begin"]))
                    size = int(section.logfile.attrs["size"])
                    data = (f.read(size) if size >= 0 else f.read()).decode("utf-8", "replace")
                data = data.replace("\r\n", "\n").replace("\r", "\n")
                test["sections"].append({"data": section, "result": section.result.value,
                                         "logs": {"data": data, "height": (data.count("\n") + 2) * 14, "note": ""}})
            script["testcases"].append(test)
        page_info["testscripts"].append(script)
    page_info["context"] = context
    page_info["runtime"] = str(context.jobrun.runtime)
    page_info["date"] = context.jobrun.stoptime.date().isoformat()
    s = context.summary
    page_info["overall_result"] = str(overall(s)).upper()
    page_info["total_pass"] = s.passed + s.passx
    page_info["total_fail"] = s.failed + s.errored + s.aborted + s.blocked
    end = context.jobrun.stoptime
    if end.microsecond > 0:
        end = (end + datetime.timedelta(seconds=1)).replace(microsecond=0)
    page_info["end_time"] = end
    env = jinja2.Environment(loader=jinja2.PackageLoader("tavrin.kivreport.logview", "templates"), autoescape=True)
    return env.get_template("log_view_template.html").render(page_info)
before = rss_now()
start = time.perf_counter()
text = generate_html(suite)
with open(out, "w", encoding="utf-8") as f:
    f.write(text)
took = time.perf_counter() - start
print(took, peak_rss(), before)
"""


@section
def log_view():
    """Page time and peak memory of the HTML log view of 10,000 test cases x 10 steps over a 200 MiB
    task log: generate_html_logs against the documented algorithm written plainly in Python (same tree,
    same template), in the same run."""
    import hashlib
    import os
    import subprocess
    import tempfile
    cases = int(os.environ.get("KIV_BENCH_LOGVIEW_CASES", "10000"))
    steps = int(os.environ.get("KIV_BENCH_STEPS", "10"))
    log_mib = int(os.environ.get("KIV_BENCH_LOGVIEW_MIB", "200"))
    chunk = (log_mib << 20) // cases
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "task.log")
        line = b"2024-05-01 08:00:00,000: kivtest.script: INFO: sent 64 frames <ok> & counters read back\r\n"
        block = (line * (chunk // len(line) + 1))[:chunk]
        with open(log, "wb") as f:
            for c in range(cases):
                f.write(block)
        sides = {}
        for name, code in (("ours", _LOGVIEW_OURS), ("base", _LOGVIEW_BASE)):
            out = os.path.join(d, name + ".html")
            # Each side starts with the log in the page cache, so that neither pays for the disk.
            with open(log, "rb") as f:
                while f.read(1 << 24):
                    pass
            got = subprocess.run([sys.executable, "-c", code, str(cases), str(steps), log, out, str(chunk)],
                                 check=True, capture_output=True, text=True).stdout.split()
            with open(out, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            sides[name] = (float(got[0]), int(got[1]), int(got[2]), os.path.getsize(out), digest)
            os.remove(out)
    (ot, opeak, obefore, osize, odigest), (bt, bpeak, bbefore, bsize, bdigest) = sides["ours"], sides["base"]
    print(f"HTML log view: {cases} test cases x {steps} steps over a {log_mib} MiB task log "
          f"({osize / 2**20:.0f} MiB page; the two pages are the same bytes: {odigest == bdigest})")
    report("  page time (generate_html_logs vs plain Python)", ot, bt)
    print(f"  peak RSS above the built tree: ours {(opeak - obefore) / 2**20:.0f} MiB, "
          f"baseline {(bpeak - bbefore) / 2**20:.0f} MiB; ratio {(bpeak - bbefore) / max(opeak - obefore, 1):.2f}x")

# --- report files of a run built through real requests ---------------------------------------------

_REPORT_BASE = _STATM + r"""
import re, resource, sys, time
import xml.dom.minidom
import xml.etree.ElementTree as ET
start_rss = rss_now()
with open(sys.argv[1], encoding="utf-8") as f:
    # Namespace declarations as plain attributes, so the tree prints back as the server wrote it.
    root = ET.fromstring(re.sub(r' xmlns(:\w+)?="[^"]*"', "", f.read(), count=3))
for el in root.iter():
    if el.text is not None and not el.text.strip():
        el.text = None
    if el.tail is not None and not el.tail.strip():
        el.tail = None
tree_rss = rss_now()
start = time.perf_counter()
text = xml.dom.minidom.parseString(ET.tostring(root)).toprettyxml(indent="  ")
with open(sys.argv[2], "w", encoding="utf-8") as f:
    f.write(text)
took = time.perf_counter() - start
print(took, peak_rss(), start_rss, tree_rss)
"""


class _Pipeline:
    """XML-RPC requests written back to back on one keep-alive connection, their answers read in order."""

    def __init__(self, port):
        import socket
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, bodies):
        self.sock.sendall(b"".join(b"POST /RPC2 HTTP/1.1\r\nHost: bench\r\nContent-Type: text/xml\r\n"
                                   b"Content-Length: %d\r\n\r\n%s" % (len(b), b) for b in bodies))
        for _ in bodies:
            body = self._response()
            if b"<fault>" in body:
                raise RuntimeError(body.decode("utf-8", "replace"))

    def _response(self):
        while True:
            head_end = self.buf.find(b"\r\n\r\n")
            if head_end >= 0:
                head = self.buf[:head_end].lower()
                at = head.find(b"content-length:")
                length = int(head[at + 15:head.find(b"\r\n", at) if head.find(b"\r\n", at) > 0 else None])
                end = head_end + 4 + length
                if len(self.buf) >= end:
                    body, self.buf = self.buf[head_end + 4:end], self.buf[end:]
                    return body
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk


def _proc_mem(pid):
    """(VmRSS, VmHWM) of a process in bytes."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(rest.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def _reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


@section
def report_files():
    """generate_xml_reports and generate_xunit on a run built through real requests (test cases, each
    with one section of ten steps, every start and stop a request on a pipelined connection), against
    the interpreter's element tree of the same report printed by its DOM printer, in the same run."""
    import logging
    import os
    import tempfile
    import time
    import xmlrpc.client
    from tavrin.kivreport.kivrunner import KivRunner
    cases = int(os.environ.get("KIV_BENCH_REPORT_CASES", "100000"))
    steps = int(os.environ.get("KIV_BENCH_STEPS", "10"))
    base_cases = int(os.environ.get("KIV_BENCH_BASE_CASES", str(min(cases, 10000))))
    me = {"clienthost": "bench", "pid": "1"}

    def body(method, **kw):
        return xmlrpc.client.dumps((dict(me, **kw),), method, allow_none=True).encode()

    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "run.log")
        open(log, "w").close()
        runner = KivRunner(d, "task.log")
        # The call trace of millions of requests would only measure the task log: the run is built quietly.
        logging.getLogger("tavrin.kivreport").setLevel(logging.INFO)
        runner.start_server()
        try:
            pid, port = runner.pid, runner.port
            proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
            proxy.register_client("bench", "1", "none", "0")
            small_base, _ = _proc_mem(pid)
            pipe = _Pipeline(port)
            pipe.send([body("start_testsuite", name="bench", submitter="s", user="u", archivefile=""),
                       body("start_jobrun"), body("start_testscript", logfilepath=log, taskid="t1")])
            tc_start = body("start_testcase", tcid="@TC@", logfilepath=log, name="check the link of port @TC@",
                            extra={"module": "suites.net.test_link"})
            sec_start = body("start_testsegment", sectionid="setup", logfilepath=log)
            st_start = body("start_teststage", id="@ST@", index="1", logfilepath=log, name="step @ST@ <send> & check",
                            continue_=True)
            st_stop = body("stop_teststage", result={"value": "passed"})
            sec_stop = body("stop_testsegment", result={"value": "passed"})
            tc_stops = [body("stop_testcase", result={"value": v})
                        for v in ("passed", "passed", "passed", "passed", "failed", "errored", "skipped")]

            def build(first, last):
                t0 = time.perf_counter()
                batch = []
                for c in range(first, last):
                    tc = str(c).encode()
                    batch.append(tc_start.replace(b"@TC@", tc))
                    batch.append(sec_start)
                    for s in range(steps):
                        batch.append(st_start.replace(b"@ST@", b"%d.%d" % (c, s)))
                        batch.append(st_stop)
                    batch.append(sec_stop)
                    batch.append(tc_stops[c % 7])
                    if len(batch) >= 240:
                        pipe.send(batch)
                        batch = []
                pipe.send(batch)
                return time.perf_counter() - t0, (last - first) * (4 + 2 * steps)

            def measure(method, **kw):
                _reset_peak(pid)
                rss_before, _ = _proc_mem(pid)
                t0 = time.perf_counter()
                getattr(proxy, method)(dict(me, **kw))
                took = time.perf_counter() - t0
                _, peak = _proc_mem(pid)
                return took, peak, rss_before

            took, n = build(0, base_cases)
            small_t, small_peak, small_rss = measure("generate_xml_reports")
            small = os.path.join(d, "small.xml")
            os.replace(os.path.join(d, "ResultsDetails.xml"), small)
            took2, n2 = build(base_cases, cases)
            requests_s = (n + n2) / (took + took2)
            ours_t, ours_peak, ours_rss = measure("generate_xml_reports")
            size = os.path.getsize(os.path.join(d, "ResultsDetails.xml"))
            xunit_t, xunit_peak, _ = measure("generate_xunit", zoryx_url="http://ci/run")
            xunit_size = os.path.getsize(os.path.join(d, "xunit.xml"))
        finally:
            runner.terminate_server()
        import subprocess
        out = subprocess.run([sys.executable, "-c", _REPORT_BASE, small, os.path.join(d, "base.xml")],
                             check=True, capture_output=True, text=True).stdout.split()
        base_t, base_peak, base_start, base_tree = map(float, out)
        import re
        with open(small, encoding="utf-8") as f1, open(os.path.join(d, "base.xml"), encoding="utf-8") as f2:
            same = re.sub(r' xmlns(:\w+)?="[^"]*"', "", f1.read(), count=3) == f2.read()
    scale = cases / base_cases
    # The interpreter's own size is paid once; what the tree and the printer take grows with the run.
    base_peak_scaled = base_start + (base_peak - base_start) * scale
    print(f"Report files of a run of {cases} test cases x {steps} steps built through {n + n2} real requests "
          f"({requests_s:,.0f} requests/s, pipelined, call trace off); ResultsDetails.xml {size / 2**20:.0f} MiB")
    print(f"  baseline: the interpreter's element tree of the same report at {base_cases} test cases (parsed "
          f"from our file), printed by its DOM printer" + ("" if scale == 1 else f", scaled x{scale:g}")
          + f"; the two printers wrote the same bytes: {same}")
    report("  generate_xml_reports (request, both files)", ours_t, base_t * scale)
    print(f"  peak RSS while writing: server {ours_peak / 2**20:.0f} MiB (before the request {ours_rss / 2**20:.0f} MiB: "
          f"writing adds {(ours_peak - ours_rss) / 2**20:.0f} MiB), "
          f"baseline {base_peak_scaled / 2**20:.0f} MiB; ratio {base_peak_scaled / ours_peak:.1f}x (target 10x)")
    print(f"  of which the element tree: ours {(ours_rss - small_base) / 2**20:.0f} MiB above the server's start, "
          f"baseline {(base_tree - base_start) * scale / 2**20:.0f} MiB; the printing adds: ours "
          f"{(ours_peak - ours_rss) / 2**20:.0f} MiB, baseline {(base_peak - base_tree) * scale / 2**20:.0f} MiB")
    print(f"  at {base_cases} test cases: ours {small_t:.3f} s, peak {small_peak / 2**20:.0f} MiB; "
          f"baseline {base_t:.3f} s, peak {base_peak / 2**20:.0f} MiB; ratio {base_t / small_t:.1f}x time, "
          f"{base_peak / small_peak:.1f}x memory (unscaled)")
    print(f"  generate_xunit (junit-xml in the server): {xunit_t:.2f} s, peak RSS {xunit_peak / 2**20:.0f} MiB "
          f"(tree held {ours_rss / 2**20:.0f} MiB), xunit.xml {xunit_size / 2**20:.0f} MiB")

# --- The section lifecycle under a realistic request mix ---------------------------------------
# Several client processes, each a KivClient on one keep-alive connection and a child client of the
# job runner's client, run test scripts of test cases; every test case has one section of ten steps
# and ends with a result. The same processes send the same requests to the interpreter's own server
# answering every method trivially, in the same run.

_MIX_WORKER = r"""
import json, sys, time
from collections import Counter
from tavrin.kivreport.client import KivClient
cfg = json.loads(sys.argv[1])
client = KivClient(port=cfg["port"], servername="127.0.0.1", ppid=cfg["ppid"], phost=cfg["phost"])
client.connect()
log, steps, me = cfg["logfile"], cfg["steps"], cfg["name"]
per_case = [(name, kw) for name, kw in cfg["per_case"]]
latency = Counter()
clock = time.perf_counter
calls = 0

def call(method, /, **kw):
    global calls
    t = clock()
    getattr(client, method)(**kw)  # the ping leaves when the method is read, the call after it
    latency[int((clock() - t) * 1e6)] += 1
    calls += 1

print("ready", flush=True)
sys.stdin.readline()
start = clock()
for s in range(cfg["scripts"]):
    call("start_testscript", logfilepath=log, taskid="%s-%d" % (me, s))
    call("start_commonsetup", logfilepath=log)
    call("start_commonsubsegment", name="connect")
    call("stop_commonsubsegment", result={"value": "passed"})
    call("stop_commonsetup")
    for c in range(cfg["cases"]):
        call("start_testcase", tcid="tc%d" % c, logfilepath=log)
        call("start_testsegment", sectionid="section", logfilepath=log)
        for i in range(steps):
            call("start_teststage", id=str(i), index=str(i), logfilepath=log, name="step %d" % i, continue_=True)
            call("stop_teststage", result={"value": "passed"})
        call("stop_testsegment")
        for name, kw in per_case:
            call(name, **kw)
        call("stop_testcase", result={"value": "passed" if c % 10 else "failed"})
    call("stop_testscript")
took = clock() - start
print(json.dumps({"calls": calls, "seconds": took, "latency": latency}), flush=True)
"""

_TRIVIAL_SERVER = """
import sys
from xmlrpc.server import SimpleXMLRPCServer
class Trivial:
    def _dispatch(self, method, params):
        return None
srv = SimpleXMLRPCServer(("127.0.0.1", 0), allow_none=True, logRequests=False)
srv.register_instance(Trivial())
print(srv.server_address[1], flush=True)
srv.serve_forever()
"""


def run_lifecycle_mix(port, clients, scripts, cases, steps=10, logfile=None, per_case=()):
    """Runs the mix against the server on `port`: a job runner's client here starts the suite and the
    job run, then `clients` processes each run `scripts` test scripts of `cases` test cases of
    `steps` steps, all at once, and the job run and suite are stopped. `per_case` is a list of
    (method, keywords) sent in every test case before its stop. Returns the remote calls of the
    processes, the wall time from their common start to the last one's end, and the latency of
    each call (ping and call) as a Counter of whole microseconds."""
    import collections
    import json
    import subprocess
    import tempfile
    from tavrin.kivreport.client import KivClient
    own_log = None
    if logfile is None:
        own_log = tempfile.NamedTemporaryFile("w", suffix=".log", delete=False)
        own_log.write("x" * 1000)
        own_log.close()
        logfile = own_log.name
    root = KivClient(port=port, servername="127.0.0.1", ppid="1")
    root.connect()
    root.start_testsuite(name="bench", submitter="bench", user="bench", archivefile="bench.zip")
    root.start_jobrun()
    procs = []
    try:
        for n in range(clients):
            cfg = dict(port=port, ppid=root._pid, phost=root._hostname, logfile=logfile, steps=steps,
                       name=f"w{n}", scripts=scripts, cases=cases, per_case=list(per_case))
            procs.append(subprocess.Popen([sys.executable, "-c", _MIX_WORKER, json.dumps(cfg)],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        for p in procs:
            if p.stdout.readline().strip() != "ready":
                raise RuntimeError("a client of the mix did not start")
        start = timeit.default_timer()
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        outs = [json.loads(p.stdout.readline()) for p in procs]
        took = timeit.default_timer() - start
        for p in procs:
            p.wait(30)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        if own_log:
            Path(own_log.name).unlink()
    root.stop_jobrun(num_tasks=clients * scripts)
    root.stop_testsuite()
    latency = collections.Counter()
    for o in outs:
        latency.update({int(k): v for k, v in o["latency"].items()})
    return {"calls": sum(o["calls"] for o in outs), "seconds": took, "latency": latency}


def _percentile(counter, q):
    total = sum(counter.values())
    seen = 0
    for value in sorted(counter):
        seen += counter[value]
        if seen >= q * total:
            return value
    return 0


def _rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def _mix_line(name, out, cpu=None):
    rps = out["calls"] / out["seconds"]
    lat = out["latency"]
    print(f"  {name:<34} {out['calls']:9d} calls in {out['seconds']:7.2f} s  {rps:8.0f} calls/s  "
          f"p50 {_percentile(lat, 0.5):6d} us  p99 {_percentile(lat, 0.99):6d} us"
          + ("" if cpu is None else f"  server CPU {cpu * 1e6 / out['calls']:5.1f} us/call"))
    return rps


def _timed_mix(pid, *args, **kw):
    """run_lifecycle_mix(*args, **kw) with the CPU time that process `pid` spent meanwhile."""
    cpu0 = _cpu_seconds(pid)
    out = run_lifecycle_mix(*args, **kw)
    cpu1 = _cpu_seconds(pid)
    return out, (None if cpu0 is None or cpu1 is None else cpu1 - cpu0)


@section
def lifecycle_mix():
    """The lifecycle mix on our server (whole path, call trace into the task log) against the
    interpreter's SimpleXMLRPCServer answering every method trivially, with the same client
    processes and requests; then the server's resident memory after a large run, scaled to 100,000
    test cases when the run was smaller (the full run takes several minutes)."""
    import os
    import subprocess
    import tempfile
    from tavrin.kivreport.kivrunner import KivRunner
    clients = int(os.environ.get("KIV_MIX_CLIENTS", "4"))
    cases = int(os.environ.get("KIV_MIX_CASES", "120"))  # per client, for the ratio
    big = int(os.environ.get("KIV_MIX_BIG_CASES", "20000"))  # in all, for the memory figure
    target = 100000
    base = subprocess.Popen([sys.executable, "-c", _TRIVIAL_SERVER], stdout=subprocess.PIPE, text=True)
    try:
        base_port = int(base.stdout.readline())
        print(f"lifecycle mix: {clients} client processes (KivClient, keep-alive), test scripts of test cases "
              f"of one section with 10 steps and a result; a call is its ping and the call")
        ratios = []
        for _ in range(ROUNDS):
            # A fresh server each round: a run has one suite.
            with tempfile.TemporaryDirectory() as d:
                runner = KivRunner(d, "bench.log")
                runner.start_server()
                try:
                    ours = _mix_line("ours", *_timed_mix(runner.pid, runner.port, clients, 1, cases))
                finally:
                    runner.terminate_server()
            theirs = _mix_line("SimpleXMLRPCServer, trivial method",
                               *_timed_mix(base.pid, base_port, clients, 1, cases))
            ratios.append(ours / theirs)
        print(f"{'lifecycle mix, calls/s':<44} ratio {_span(ratios)}x over {ROUNDS} rounds (target 4x)")
    finally:
        base.terminate()
        base.wait()
    with tempfile.TemporaryDirectory() as d:
        runner = KivRunner(d, "bench.log")
        runner.start_server()
        try:
            idle = _rss(runner.pid)
            per_client = max(1, big // clients)
            out, cpu = _timed_mix(runner.pid, runner.port, clients, 1, per_client)
            _mix_line(f"ours, {clients * per_client} test cases", out, cpu)
            rss = _rss(runner.pid)
            log_size = os.path.getsize(os.path.join(d, "bench.log"))
        finally:
            runner.terminate_server()
    done = clients * per_client
    per_case = (rss - idle) / done
    line = (f"{rss / 2**20:.0f} MiB after {done} test cases ({per_case / 1024:.1f} KiB per test case, "
            f"idle {idle / 2**20:.0f} MiB)")
    if done != target:
        line += f"; scaled to {target}: {(idle + per_case * target) / 2**20:.0f} MiB"
    print(f"{'server resident memory':<44} {line} (target under 1024 MiB); task log {log_size / 2**20:.0f} MiB")



def _mix_on_new_server(clients, cases, **kw):
    """_timed_mix on a server of its own, ended afterwards."""
    import tempfile
    from tavrin.kivreport.kivrunner import KivRunner
    with tempfile.TemporaryDirectory() as d:
        runner = KivRunner(d, "bench.log")
        runner.start_server()
        try:
            return _timed_mix(runner.pid, runner.port, clients, 1, cases, **kw)
        finally:
            runner.terminate_server()


@section
def set_result_mix():
    """set_result in the lifecycle mix: every test case records its result three times before its
    stop (passed, failed, passed; each after the first moves the test case's count), on our server
    (whole path, call trace into the task log) and on the interpreter's SimpleXMLRPCServer answering
    every method trivially, with the same client processes: set_result calls per second of the mix on
    each side (each call is its ping and the call, as in the lifecycle mix)."""
    import os
    import subprocess
    clients = int(os.environ.get("KIV_MIX_CLIENTS", "4"))
    cases = int(os.environ.get("KIV_MIX_CASES", "120"))  # per client
    per_case = [("set_result", {"result": {"value": v}}) for v in ("passed", "failed", "passed")]
    calls = clients * cases * len(per_case)
    base = subprocess.Popen([sys.executable, "-c", _TRIVIAL_SERVER], stdout=subprocess.PIPE, text=True)
    try:
        base_port = int(base.stdout.readline())
        print(f"set_result in the lifecycle mix: {clients} client processes, {cases} test cases each, "
              f"{len(per_case)} set_result per test case")
        ratios = []
        for _ in range(ROUNDS):
            ours, ours_cpu = _mix_on_new_server(clients, cases, per_case=per_case)  # a run has one suite
            _mix_line("ours", ours, ours_cpu)
            theirs, their_cpu = _timed_mix(base.pid, base_port, clients, 1, cases, per_case=per_case)
            _mix_line("SimpleXMLRPCServer, trivial method", theirs, their_cpu)
            ours_rate, their_rate = calls / ours["seconds"], calls / theirs["seconds"]
            print(f"  set_result calls/s in the mix: ours {ours_rate:8.0f}  baseline {their_rate:8.0f}")
            ratios.append(ours_rate / their_rate)
        print(f"{'set_result in the mix, calls/s':<44} ratio {_span(ratios)}x over {ROUNDS} rounds")
    finally:
        base.terminate()
        base.wait()

@section
def collector():
    """The interpreter's collector over the element tree: a full collection over a 10,000 x 10 tree
    once a view of a field was handed to another field, against the same collection before; and
    dropping 40,000 elements that each hold one container in two fields, against dropping as many
    that hold two containers of their own."""
    import gc
    from tavrin.kivreport.testscript.testsegment import TestSegment

    root = TestSegment()
    for i in range(10_000):
        step = root.add_teststage(id=str(i), name=f"s{i}")
        for j in range(10):
            step.add_teststage(id=f"{i}.{j}", name=f"s{i}.{j}")
    plain = best_of(gc.collect, number=1)
    root.handed = root.extra
    handed = best_of(gc.collect, number=1)
    report("gc.collect(), 10,000 x 10 tree, a view handed", handed, plain, "us")
    del root
    gc.collect()

    def drop(shared, n=40_000):
        # Both sides hand each container to Python once; only the sharing differs.
        elements = [TestSegment() for _ in range(n)]
        for e in elements:
            e.x = [1]
            e.y = e.x if shared else [1]
            e.x, e.y
        t = timeit.default_timer()
        del elements
        gc.collect()
        return timeit.default_timer() - t

    ours = min(drop(True) for _ in range(3))
    base = min(drop(False) for _ in range(3))
    report("drop 40,000 elements sharing a container", ours, base)


@section
def id_lookups():
    """Look-ups by id of 4,000 test cases whose ids, or the ids asked, are texts of a class of their
    own that keeps the text's comparison; against the same look-ups with plain texts, in the same run."""
    from tavrin.kivreport import LoggingMode
    from tavrin.kivreport.testscript import TestScript

    class Name(str):
        pass

    cases = 4000

    def filled(kind):
        script = TestScript("/l.log", LoggingMode.SingleFile)
        for i in range(cases):
            script.add_testcase(tcid=kind(f"c{i}"))
        return script

    def all_found(script, ids):
        for x in ids:
            if script.get_testcase(x) is None:
                raise AssertionError(x)

    plain, named = filled(str), filled(Name)
    texts, names = [f"c{i}" for i in range(cases)], [Name(f"c{i}") for i in range(cases)]
    base = best_of(lambda: all_found(plain, texts), 1)
    for what, script, ids in (("held", named, texts), ("asked", plain, names), ("held and asked", named, names)):
        report(f"{cases} look-ups, text-subclass ids {what}", best_of(lambda: all_found(script, ids), 1), base)


if __name__ == "__main__":
    wanted = sys.argv[1:] or list(SECTIONS)
    for name in wanted:
        SECTIONS[name]()
