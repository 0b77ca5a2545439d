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


def run_wrk(port, body, seconds=5, threads=2, conns=8):
    import re
    import shutil
    import subprocess
    import tempfile
    wrk = shutil.which("wrk")
    if not wrk:
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(WRK_SCRIPT % body)
    out = subprocess.run([wrk, f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--latency", "-s", f.name,
                          f"http://127.0.0.1:{port}/RPC2"], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = {}
    for pct, val, unit in re.findall(r"^\s+(50|90|99)%\s+([\d.]+)(us|ms|s)", out, re.M):
        lat[pct] = float(val) * {"us": 1, "ms": 1e3, "s": 1e6}[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, lat, int(errors.group(1)) if errors else 0


@section
def server():
    """Requests per second of one cheap remote call (registration of a known client: a tree look-up,
    dispatch and the call trace into the task log), ours against the interpreter's own server."""
    import subprocess
    import tempfile
    import xmlrpc.client
    from tavrin.kivreport.kivrunner import KivRunner
    body = xmlrpc.client.dumps(("host1", "4242", "host0", "1"), "register_client")
    runner = KivRunner(tempfile.mkdtemp(), "bench.log")
    runner.start_server()
    base = subprocess.Popen([sys.executable, "-c", BASELINE_SERVER], stdout=subprocess.PIPE, text=True)
    try:
        base_port = int(base.stdout.readline())
        xmlrpc.client.ServerProxy(f"http://127.0.0.1:{runner.port}/RPC2").register_client(
            "host1", "4242", "host0", "1")
        ours = run_wrk(runner.port, body)
        theirs = run_wrk(base_port, body)
        # the same path without the call trace (an untraced method), to show what logging costs
        plain = run_wrk(runner.port, xmlrpc.client.dumps(({},), "get_stack_size"))
        if ours is None:
            print("server: wrk not found, skipped")
            return
        for name, (rps, lat, errs) in (("ours", ours), ("SimpleXMLRPCServer", theirs)):
            print(f"server {name:<20} {rps:10.0f} req/s  p50 {lat.get('50', 0):8.0f} us  "
                  f"p90 {lat.get('90', 0):8.0f} us  p99 {lat.get('99', 0):8.0f} us  non-2xx {errs}")
        print(f"server untraced get_stack_size {plain[0]:10.0f} req/s  p50 {plain[1].get('50', 0):8.0f} us  "
              f"p99 {plain[1].get('99', 0):8.0f} us")
        print(f"{'server traced call, req/s (wrk, 8 conns)':<44} ratio {ours[0] / theirs[0]:6.2f}x (target 4x)")
        print(f"{'server untraced call, req/s (wrk, 8 conns)':<44} ratio {plain[0] / theirs[0]:6.2f}x (target 4x)")
    finally:
        base.terminate()
        base.wait()
        runner.terminate_server()


@section
def client():
    """Latency of one remote call from Python: KivClient (which pings before every call, as its
    contract says) against the interpreter's ServerProxy, both on our server."""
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
        ours = best_of(lambda: c.get_stack_size(), 2000)
        base = best_of(lambda: proxy.get_stack_size(ident), 2000)
        report("client remote call latency (incl. ping)", ours, base, "us")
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
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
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
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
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


if __name__ == "__main__":
    wanted = sys.argv[1:] or list(SECTIONS)
    for name in wanted:
        SECTIONS[name]()
