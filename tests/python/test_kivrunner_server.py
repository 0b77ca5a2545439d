"""The report server end to end: a real forked server process, real sockets, the interpreter's
XML-RPC client as the reference peer."""
import contextlib
import http.client
import io
import json
import logging
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

from tavrin.kivreport.kivrunner import ORPHAN_CHECK_INTERVAL, KivRunner
from tavrin.kivreport.toplevel.decorators import log_it
from faults import fault_of
from interrupted import sigint_at_default, sigint_ignored, wait_until_serving
from kivcalls import ERR, proxy, task_log


def post(runner, body, path="/RPC2", method="POST", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", runner.port, timeout=10)
    conn.request(method, path, body=body, headers=headers or {"Content-Type": "text/xml"})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def gone(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return any(line.startswith("State:") and "Z" in line for line in f)
    except FileNotFoundError:
        return True


def test_start_publishes_a_real_port_and_answers(server):
    pid, port, host = server.start_server()  # second start: same triple, nothing forked
    assert (pid, port, host) == (server.pid, server.port, "127.0.0.1")
    assert port != 0 and not gone(pid)
    p = proxy(server)
    assert p.test_connection() is True
    assert p.register_client("h1", "10", "none", "0") is None  # nil travels
    assert p.register_client("h2", "11", "h1", "10") is None
    assert p.get_stack_size({"pid": "11", "clienthost": "h2"}) == 0


def test_faults_match_the_reference_server(server):
    p = proxy(server)
    p.register_client("h1", "10", "none", "0")
    cases = [
        (lambda: p.register_client("h2", "11", "ghost", "99"), 106,
         "Client (host: ghost, pid: 99) parent of Client (host: h2, pid: 11) not registered with the server "
         "(or has been terminated)."),
        (lambda: p.set_mode({}), 1, f"<class '{ERR}.MissingArgError'>:MissingArgError('mode'): Argument mode not provided"),
        (lambda: p.set_mode({"mode": 3}), 1,
         f"<class '{ERR}.TypeMismatchError'>:TypeMismatchError(<class 'str'>, <class 'int'>, 'mode'): "
         "Expecting <class 'str'>, Got <class 'int'>, for mode"),
        (lambda: p.set_mode({"mode": None}), 1, "<class 'AttributeError'>:'NoneType' object has no attribute 'lower'"),
        (lambda: p.set_max({"errors": 1, "jobs": "many"}), 1,
         f"<class '{ERR}.TypeMismatchError'>:TypeMismatchError(<class 'int'>, <class 'str'>, 'jobs'): "
         "Expecting <class 'int'>, Got <class 'str'>, for jobs"),
        (lambda: p.get_stack_size(), 1,
         "<class 'TypeError'>:KivRunner.get_stack_size() missing 1 required positional argument: 'kwargs'"),
        (lambda: p.register_client("a", "b"), 1,
         "<class 'TypeError'>:KivRunner.register_client() missing 2 required positional arguments: "
         "'parenthost' and 'parentpid'"),
        (lambda: p.test_connection({}), 1,
         "<class 'TypeError'>:KivRunner.test_connection() takes 1 positional argument but 2 were given"),
        (lambda: p.stop_client("h9", "9"), 108,
         "Client (host: h9, pid: 9) not registered with the server (or has been terminated)."),
        (lambda: p.no_such_method({}), 1, "<class 'Exception'>:method \"no_such_method\" is not supported"),
    ]
    for call, code, text in cases:
        assert fault_of(call) == (code, text)
    # refused names: internal operations and the server-life operations
    for name in ["_push_context", "_get_current_context", "start_server", "run_server", "terminate_server"]:
        assert fault_of(lambda: getattr(p, name)({})) == (1, f"<class 'Exception'>:method \"{name}\" is not supported")
    assert p.test_connection() is True


def test_introspection(server):
    p = proxy(server)
    names = p.system.listMethods()
    assert names == sorted(names)
    assert {"test_connection", "register_client", "set_mode", "enable_sort", "set_max",
            "system.listMethods", "system.methodHelp", "system.methodSignature"} <= set(names)
    assert not [n for n in names if n.startswith("_") or n in ("start_server", "run_server", "terminate_server")]
    assert p.system.methodHelp("register_client").startswith("Registers a client")
    assert p.system.methodHelp("_push_context") == ""
    assert p.system.methodSignature("register_client") == "signatures not supported"


def test_wide_integers_and_unusual_types_in_requests(server):
    p = proxy(server)
    p.register_client("h1", "10", "x", "0")
    body = ("<?xml version='1.0'?><methodCall><methodName>register_client</methodName><params>"
            "<param><value>h2</value></param><param><value><i8>5000000000</i8></value></param>"
            "<param><value>nohost</value></param><param><value><nil/></value></param></params></methodCall>")
    status, data = post(server, body)
    assert status == 200
    with pytest.raises(xmlrpc.client.Fault) as info:
        xmlrpc.client.loads(data)
    assert info.value.faultCode == 106 and "pid: 5000000000)" in info.value.faultString and "pid: None)" in info.value.faultString
    # the limits request stores what it gets, an integer past 32 bits included
    body = body.replace("register_client", "set_max").split("<params>")[0] + (
        "<params><param><value><struct><member><name>errors</name><value><i8>5000000000</i8></value></member>"
        "</struct></value></param></params></methodCall>")
    status, data = post(server, body)
    assert xmlrpc.client.loads(data)[0] == (None,)


def test_http_paths_and_methods(server):
    call = xmlrpc.client.dumps((), "test_connection")
    assert post(server, call, path="/")[0] == 404
    assert post(server, call, path="/RPC3")[0] == 404
    assert post(server, "", path="/RPC2", method="GET")[0] == 501
    # as the interpreter's server: the path is matched with its query
    assert post(server, call, path="/RPC2?x=1")[0] == 404
    status, data = post(server, call, path="/RPC2")
    assert status == 200 and xmlrpc.client.loads(data)[0] == (True,)


@pytest.mark.parametrize("what, body, expect_status, fault_part", [
    ("broken XML", "<methodCall><methodName>x</methodName>", 200, "ExpatError"),
    ("not XML", "GET / HTTP/1.0", 200, "ExpatError"),
    ("entity declaration",
     "<?xml version='1.0'?><!DOCTYPE m [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;'>]>"
     "<methodCall><methodName>&b;</methodName></methodCall>", 200, "document type declarations are not accepted"),
    ("nesting bomb", "<methodCall><methodName>m</methodName><params><param>" + "<value><array><data>" * 500
     + "</data></array></value>" * 500 + "</param></params></methodCall>", 200, "nesting too deep"),
    ("oversized body", "<methodCall>" + "x" * (33 << 20) + "</methodCall>", 413, None),
    ("hexadecimal double", "<methodCall><methodName>set_max</methodName><params><param><value><struct><member>"
     "<name>errors</name><value><double>0x10</double></value></member></struct></value></param></params>"
     "</methodCall>", 200, "bad double value"),
])
def test_bad_requests_leave_the_server_serving(server, what, body, expect_status, fault_part):
    p = proxy(server)
    p.register_client("h1", "10", "x", "0")
    try:
        status, data = post(server, body)
    except (ConnectionError, http.client.HTTPException):
        status, data = 413, b""  # the server may close before the client has sent everything
    assert status == expect_status, what
    if fault_part:
        with pytest.raises(xmlrpc.client.Fault) as info:
            xmlrpc.client.loads(data)
        assert info.value.faultCode == 1 and fault_part in info.value.faultString
    assert p.test_connection() is True
    assert p.get_stack_size({}) == 0  # what was registered before is still there
    assert p.register_client("h2", "2", "h1", "10") is None


def test_vanished_and_slow_clients_do_not_block_others(server):
    # a client that sends half a request and vanishes, and one that holds an idle keep-alive connection
    half = socket.create_connection(("127.0.0.1", server.port))
    half.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n<methodCall>")
    half.close()
    idle = socket.create_connection(("127.0.0.1", server.port))
    idle.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n<meth")
    p = proxy(server)
    t0 = time.monotonic()
    for _ in range(20):
        assert p.test_connection() is True
    assert time.monotonic() - t0 < 5
    idle.close()


def read_responses(sock, count):
    """The first `count` HTTP responses on `sock`, as (status, body) pairs."""
    data, out = b"", []
    while len(out) < count:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode("latin-1")
            length = int(next(line.split(":", 1)[1] for line in head.split("\r\n")
                              if line.lower().startswith("content-length:")))
            if len(data) >= head_end + 4 + length:
                out.append((int(head.split()[1]), data[head_end + 4:head_end + 4 + length]))
                data = data[head_end + 4 + length:]
                continue
        chunk = sock.recv(65536)
        assert chunk, "connection ended early"
        data += chunk
    return out


def http_request(body, path="/RPC2"):
    body = body.encode() if isinstance(body, str) else body
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


@pytest.mark.parametrize("method, head, status", [
    ("POST", 65536, 200), ("POST", 65537, 413), ("OPTIONS", 65537, 413), ("POST", 65554, 413),
])
def test_the_head_cap_counts_every_byte_before_the_body(server, method, head, status):
    # The request line and header lines with their line ends and the empty line: 64 KiB at most.
    body = xmlrpc.client.dumps((), "test_connection").encode()
    start = f"{method} /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: {len(body)}\r\n" \
            "X-Pad: "
    request = (start + "p" * (head - len(start) - 4) + "\r\n\r\n").encode() + body
    assert request.index(b"\r\n\r\n") + 4 == head
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        try:
            s.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the whole request was sent
        assert read_responses(s, 1)[0][0] == status


def test_pipelined_and_split_requests(server):
    p = proxy(server)
    p.register_client("h1", "10", "x", "0")
    calls = [xmlrpc.client.dumps(({"pid": "10", "clienthost": "h1"},), "get_stack_size"),
             xmlrpc.client.dumps((), "test_connection"), xmlrpc.client.dumps((), "no_such_method")]
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"".join(http_request(c) for c in calls))  # three requests in one write
        answers = read_responses(s, 3)
        assert [status for status, _ in answers] == [200, 200, 200]
        assert xmlrpc.client.loads(answers[0][1])[0] == (0,)
        assert xmlrpc.client.loads(answers[1][1])[0] == (True,)
        with pytest.raises(xmlrpc.client.Fault):
            xmlrpc.client.loads(answers[2][1])
        # then one request in many small writes on the same connection
        for i, byte in enumerate(http_request(calls[1])):
            s.sendall(bytes([byte]))
            if i % 16 == 0:
                time.sleep(0.001)
        (status, body), = read_responses(s, 1)
        assert status == 200 and xmlrpc.client.loads(body)[0] == (True,)


def test_gzip_bodies_are_decoded_and_other_codings_refused(server):
    import gzip
    call = xmlrpc.client.dumps((), "test_connection").encode()
    zipped = {"Content-Type": "text/xml", "Content-Encoding": "gzip"}
    status, data = post(server, gzip.compress(call), headers=zipped)
    assert status == 200 and xmlrpc.client.loads(data)[0] == (True,)
    assert post(server, b"not gzip", headers=zipped)[0] == 400
    assert post(server, call, headers={"Content-Type": "text/xml", "Content-Encoding": "br"})[0] == 415
    # small on the wire, beyond the body cap once decoded
    bomb = gzip.compress(b"<methodCall><methodName>" + b"x" * (40 << 20) + b"</methodName></methodCall>")
    assert len(bomb) < 1 << 20
    assert post(server, bomb, headers=zipped)[0] == 413
    # the interpreter's client compresses its requests when told to
    transport = xmlrpc.client.Transport()
    transport.encode_threshold = 0
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.port}/RPC2", transport=transport, allow_none=True)
    assert p.test_connection() is True


@pytest.mark.parametrize("port", [-1, 65536, 70000])
def test_ports_outside_the_range_are_refused(tmp_path, port):
    # The program's command line is refused before this (test_program_mode_port_that_is_no_port_...).
    with pytest.raises(OverflowError, match="port must be 0-65535"):
        KivRunner(str(tmp_path), "t.log", port=port)


def test_bind_failures_are_os_errors_with_the_real_cause(tmp_path):
    import errno
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    taken = KivRunner(str(tmp_path), "t.log", port=blocker.getsockname()[1])
    nowhere = KivRunner(str(tmp_path), "t2.log", hostname="nohost.invalid")
    try:
        with pytest.raises(OSError) as got:
            taken.run_server()
        assert got.value.errno == errno.EADDRINUSE
        with pytest.raises(OSError) as got:
            nowhere.run_server()
        assert "resolve" in str(got.value) and "Success" not in str(got.value)
        assert got.value.errno is not None
    finally:
        blocker.close()
        taken.terminate_server()
        nowhere.terminate_server()


def test_out_of_descriptors_the_server_stays_quiet_and_recovers(tmp_path, free_port):
    import resource

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
    proc = subprocess.Popen(PROGRAM + ["-p", str(free_port), "-d", str(tmp_path), "-f", "task.log"],
                            preexec_fn=low_limit, stdout=subprocess.DEVNULL)
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{free_port}/RPC2", allow_none=True)
    held = []
    try:
        wait_until_serving(p)
        for _ in range(150):  # idle connections, more than the server has descriptors
            held.append(socket.create_connection(("127.0.0.1", free_port)))
        time.sleep(1.5)
        for s in held:
            s.close()
        held.clear()
        time.sleep(0.3)
        assert p.test_connection() is True
        log = (tmp_path / "task.log").read_text().splitlines()
        warnings = [line for line in log if ": WARNING: " in line]
        assert 1 <= len(warnings) <= 10, warnings
    finally:
        for s in held:
            s.close()
        proc.terminate()
        proc.wait(10)


def test_keep_alive_connection_serves_many_requests(server):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    for _ in range(5):
        conn.request("POST", "/RPC2", body=xmlrpc.client.dumps((), "test_connection"))
        resp = conn.getresponse()
        assert xmlrpc.client.loads(resp.read())[0] == (True,)
    conn.close()


def test_terminate_ends_the_child_and_removes_only_its_own_handler(tmp_path):
    pkg = logging.getLogger("tavrin.kivreport")
    foreign = logging.NullHandler()
    pkg.addHandler(foreign)
    try:
        a = KivRunner(str(tmp_path / "a"), "a.log")
        b = KivRunner(str(tmp_path / "b"), "b.log")
        pid = a.start_server()[0]
        a.terminate_server()
        assert gone(pid)
        assert foreign in pkg.handlers
        assert len([h for h in pkg.handlers if type(h).__name__ == "TaskLogHandler"]) == 1  # b's handler stays
        a.terminate_server()  # a second time: nothing to do, no error
        b.terminate_server()  # never started: removes its handler only
        assert [h for h in pkg.handlers if type(h).__name__ == "TaskLogHandler"] == []
        log = (tmp_path / "a" / "a.log").read_text()
        assert "ready to receive requests" in log and f"KivReport server (pid {pid}) terminated." in log
        # the server process's body is the class's traced run_server, entered before it logs its start
        assert log.index("Entering run_server") < log.index("Starting KivReport XML-RPC server")
        assert "Entering terminate_server" in log
    finally:
        pkg.removeHandler(foreign)


def test_pid_before_start_and_failed_start(tmp_path):
    r = KivRunner(str(tmp_path), "t.log")
    with pytest.raises(AttributeError):
        r.pid
    assert r.port == 0 and r.host == "127.0.0.1"
    # a preset port that is taken: the child dies, start reports it at once
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    r2 = KivRunner(str(tmp_path), "t2.log", port=blocker.getsockname()[1])
    from tavrin.kivreport.exceptions.kivreport_errors import ServerNotStarted
    t0 = time.monotonic()
    with pytest.raises(ServerNotStarted):
        r2.start_server()
    assert time.monotonic() - t0 < 5
    with pytest.raises(AttributeError):
        r2.pid
    assert r2._isserverstarted is False  # as if never started
    blocker.close()
    r.terminate_server()
    r2.terminate_server()


# Runs start_server with a hook that calls `op` on the same object while that start forks: an at-fork
# hook, or sys.stdout's flush, which the start runs before it forks. Prints what the hook's call gave,
# what the start answered, and the children of this process while it serves and after termination.
START_WITH_A_HOOK = textwrap.dedent("""
    import json, os, sys, xmlrpc.client
    from tavrin.kivreport.kivrunner import KivRunner
    r = KivRunner(sys.argv[1], "t.log")
    where, op = sys.argv[2], sys.argv[3]
    seen = []

    def hook():
        if os.getpid() != me or seen:
            return
        seen.append(None)
        try:
            seen[0] = "answered " + repr(getattr(r, op)())
        except Exception as e:
            seen[0] = f"{type(e).__name__} {getattr(e, 'faultCode', '')}: {getattr(e, 'faultString', e)}"

    def children():
        return sorted(int(c) for t in os.listdir("/proc/self/task")
                      for c in open(f"/proc/self/task/{t}/children").read().split())

    me = os.getpid()
    if where == "stdout":
        class Flushing:
            def __init__(self, real):
                self.real = real
            def write(self, text):
                return self.real.write(text)
            def flush(self):
                hook()
                self.real.flush()
        sys.stdout = Flushing(sys.stdout)
    else:
        os.register_at_fork(**{where: hook})
    pid, port, host = r.start_server()
    serving = children()
    proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2")
    answers = proxy.test_connection()
    started = r._isserverstarted
    r.terminate_server()
    sys.__stdout__.write(json.dumps({"hook": seen, "pid": pid, "serving": serving, "answers": answers,
                                     "started": started, "after": children()}) + "\\n")
""")


@pytest.mark.parametrize("where", ["before", "after_in_parent", "stdout"])
@pytest.mark.parametrize("op", ["start_server", "terminate_server"])
def test_a_start_or_termination_during_a_start_is_refused(tmp_path, where, op):
    # In a process of its own: at-fork hooks cannot be removed, and its group holds every server it forks.
    proc = subprocess.Popen([sys.executable, "-c", START_WITH_A_HOOK, str(tmp_path), where, op],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    assert proc.returncode == 0, err
    seen = json.loads(out)
    done = "started" if op == "start_server" else "terminated"
    assert seen["hook"] == ["InvalidOperationError 111: The KivReport server is being started; "
                            f"it cannot be {done} until that start has returned."]
    # one server, the one the start answered, serving; the object shows it started, then ended
    assert seen["serving"] == [seen["pid"]] and seen["answers"] is True and seen["started"] is True
    assert seen["after"] == [] and gone(seen["pid"])


ORPHAN_OWNER = textwrap.dedent("""
    import sys, time
    from tavrin.kivreport.kivrunner import KivRunner
    r = KivRunner(sys.argv[1], "t.log")
    pid, port, host = r.start_server()
    print(pid, port, flush=True)
    time.sleep(120)
""")


def test_server_ends_itself_when_its_owner_is_killed(tmp_path):
    owner = subprocess.Popen([sys.executable, "-c", ORPHAN_OWNER, str(tmp_path)], stdout=subprocess.PIPE, text=True)
    pid, port = map(int, owner.stdout.readline().split())
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
    assert p.test_connection() is True
    owner.send_signal(signal.SIGKILL)
    owner.wait()
    deadline = time.monotonic() + 15
    while not gone(pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert gone(pid)
    assert "exiting orphan KivReport server process" in (tmp_path / "t.log").read_text()


PROGRAM = [sys.executable, "-c", "import sys; from tavrin.kivreport.kivrunner import main; sys.exit(main())"]

# A server in program mode whose start outlasts its starter: once it has imported the package (and
# none of the native modules) it says so, then waits until the starter has ended before it loads the
# server's module and serves.
SLOW_PROGRAM = textwrap.dedent("""
    import os, sys, time
    import tavrin.kivreport
    starter = os.getppid()
    print(os.getpid(), flush=True)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the starter reads no more
    while os.getppid() == starter:
        time.sleep(0.01)
    from tavrin.kivreport.kivrunner import main
    sys.exit(main(sys.argv[1:]))
""")
# The starter: starts the server and ends as soon as the server has begun.
STARTER = textwrap.dedent("""
    import os, subprocess, sys
    server = subprocess.Popen([sys.executable, "-c", *sys.argv[1:]], stdout=subprocess.PIPE, text=True)
    print(server.stdout.readline().strip(), flush=True)
    os._exit(0)
""")


def test_program_mode_watches_a_starter_that_ends_before_the_server_serves(tmp_path, free_port):
    starter = subprocess.Popen([sys.executable, "-c", STARTER, SLOW_PROGRAM, "-p", str(free_port),
                                "-d", str(tmp_path), "-f", "task.log"], stdout=subprocess.PIPE, text=True)
    pid = int(starter.stdout.readline())
    starter.wait(10)
    ended = time.monotonic()
    try:
        wait_until_serving(xmlrpc.client.ServerProxy(f"http://127.0.0.1:{free_port}/RPC2"))
        while not gone(pid) and time.monotonic() < ended + 20:
            time.sleep(0.2)
        assert gone(pid), "the server outlived its starter by 20 s"
        assert time.monotonic() - ended > ORPHAN_CHECK_INTERVAL - 1  # watched, not ended at once
        assert "exiting orphan KivReport server process" in (tmp_path / "task.log").read_text()
    finally:
        if not gone(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("args, message", [
    ([], "Port is not provided. Use -p or --port <value>"),
    (["-p", ""], "Port is not provided. Use -p or --port <value>"),
    (["-p", "8000", "-d", ""], "Logs directory path not provided. Use -d or --logsdir <value>"),
    (["-p", "8000", "-d", "/tmp/logs", "extra", "--unknown"], "Log file name not provided. Use -f or --logfilename <value>"),
])
def test_program_mode_refuses_missing_options(args, message):
    done = subprocess.run(PROGRAM + args, capture_output=True, text=True, timeout=30)
    assert done.returncode != 0
    assert done.stderr.strip() == message


def test_program_mode_serves_in_the_foreground(tmp_path, free_port):
    port = free_port
    proc = subprocess.Popen(PROGRAM + ["-p", str(port), "-d", str(tmp_path), "--logfile", "task.log", "-v"],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "*" * 80
        p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
        wait_until_serving(p)
        log = (tmp_path / "task.log").read_text()
        assert f"KivReport server (port {port}) ready to receive requests" in log
        assert log.index("Entering run_server") < log.index("Starting KivReport XML-RPC server")
    finally:
        proc.terminate()
        proc.wait(10)


@pytest.mark.parametrize("port, what", [
    ("abc", "invalid int value"),
    ("70000", "not a port number (1-65535)"),
    ("65536", "not a port number (1-65535)"),
    ("-5", "not a port number (1-65535)"),
    ("0", "not a port number (1-65535)"),
])
def test_program_mode_port_that_is_no_port_is_one_error_line_and_leaves_no_file(tmp_path, port, what):
    # Refused before anything is set up: no task log, no package log, in the folders named or here.
    done = subprocess.run(PROGRAM + ["-p", port, "-d", str(tmp_path / "logs"), "-f", "t.log"], capture_output=True,
                          text=True, timeout=30, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and done.stderr.endswith(f": error: argument -p/--port: {what}: '{port}'\n")
    assert done.stdout == "" and list(tmp_path.iterdir()) == []


@pytest.fixture
def as_a_background_job():
    """The test run ignores SIGINT, as a background job of a script does; the programs that the
    interrupt tests start must still take it."""
    with sigint_ignored():
        yield


def test_an_interrupt_ends_program_mode_and_fails_no_request(tmp_path, free_port, as_a_background_job):
    proc = subprocess.Popen(PROGRAM + ["-p", str(free_port), "-d", str(tmp_path), "-f", "task.log"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            preexec_fn=sigint_at_default)
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{free_port}/RPC2", allow_none=True)
    try:
        wait_until_serving(p)
        proc.send_signal(signal.SIGINT)
        # A request that runs the interpreter's code right after the interrupt: the server is
        # ending, so it is not served, but it never fails with the interrupt as its own fault.
        try:
            answer = p.generate_xunit({})
        except xmlrpc.client.Fault as f:
            pytest.fail(f"a request failed with the interrupt: {f.faultString}")
        except (OSError, xmlrpc.client.ProtocolError, http.client.HTTPException):
            answer = "not served"
        assert answer in (None, "not served")
        stderr = proc.communicate(timeout=10)[1]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # As the interpreter ends on an interrupt nobody handles: its traceback, then the signal's status.
    assert proc.returncode == -signal.SIGINT
    assert stderr.rstrip().endswith("KeyboardInterrupt")


# Program mode with the interpreter's code of one request held up until the interrupt comes: the
# interrupt is sure to land there, not in the core. `stall()` marks that the request is there.
STALL = textwrap.dedent("""
    import os, pathlib, sys, time
    def stall():
        pathlib.Path(os.environ["KIV_STALL_MARK"]).touch()
        for _ in range(600):
            time.sleep(0.1)
""")
STALLED_IN = {
    # the junit library, which the xunit writer calls through its port
    "junit": "import junit_xml\n"
             "junit_orig = junit_xml.to_xml_report_string\n"
             "def held(*a, **k):\n"
             "    stall()\n"
             "    return junit_orig(*a, **k)\n"
             "junit_xml.to_xml_report_string = held\n",
    # a log handler of the interpreter's, which the request's log lines reach
    "log line": "import logging\n"
                "class Held(logging.Handler):\n"
                "    def emit(self, record):\n"
                "        if 'Generating xunit' in record.getMessage(): stall()\n"
                "logging.getLogger('tavrin.kivreport').addHandler(Held())\n",
}


@pytest.mark.parametrize("where", sorted(STALLED_IN))
def test_an_interrupt_during_a_request_ends_program_mode_after_it(tmp_path, free_port, where,
                                                                 as_a_background_job):
    mark = tmp_path / "stalled"
    code = STALL + STALLED_IN[where] + "from tavrin.kivreport.kivrunner import main\nsys.exit(main())\n"
    logs = tmp_path / "logs"
    logs.mkdir()
    (logs / "run.log").write_text("x\n")
    proc = subprocess.Popen([sys.executable, "-c", code, "-p", str(free_port), "-d", str(logs), "-f", "task.log"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, KIV_STALL_MARK=str(mark)), preexec_fn=sigint_at_default)
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{free_port}/RPC2", allow_none=True)
    me = {"clienthost": "h", "pid": "1"}
    try:
        wait_until_serving(p)
        p.register_client("h", "1", "none", "0")
        p.start_testsuite(dict(me, name="s", submitter="a", user="u", archivefile="a.zip"))
        p.start_jobrun(me)
        p.start_testscript(dict(me, logfilepath=str(logs / "run.log")))
        for i in range(20):
            p.start_testcase(dict(me, tcid=f"tc{i}", logfilepath=str(logs / "run.log")))
            p.stop_testcase(dict(me, result={"value": "failed"}))
        p.generate_xml_reports(me)
        written = {n: (logs / n).read_bytes() for n in ("ResultsDetails.xml", "ResultsSummary.xml")}
        answers = []

        def ask():
            try:
                answers.append(p.generate_xunit(me))
            except (xmlrpc.client.Fault, OSError, xmlrpc.client.ProtocolError, http.client.HTTPException) as e:
                answers.append(e)
        asking = threading.Thread(target=ask)
        asking.start()
        deadline = time.monotonic() + 30
        while not mark.exists():
            assert time.monotonic() < deadline and asking.is_alive(), answers
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        stderr = proc.communicate(timeout=30)[1]
        asking.join(30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # The program ended as on an interrupt that came while it waited, once the request was over:
    # answered (a log line's interrupt fails nothing), failed or cut off. The files written before
    # are as they were, and the request's own files are whole or not there.
    assert proc.returncode == -signal.SIGINT, stderr
    assert stderr.rstrip().endswith("KeyboardInterrupt")
    assert len(answers) == 1
    assert {n: (logs / n).read_bytes() for n in written} == written
    names = set(os.listdir(logs))
    assert ("xunit.xml" in names) == ("report.html" in names) == (answers[0] is None), (answers, names)
    for name in names & {"ResultsDetails.xml", "ResultsSummary.xml", "xunit.xml"}:
        ET.parse(logs / name)
    assert not [n for n in names if n.startswith(".")]


# ---------------------------------------------------------------------------------------------
# The client tree and the policy helpers as the module's Python classes show them

from tavrin.kivreport.kivrunner import ClientNode, ClientsTree  # noqa: E402
from tavrin.kivreport.exceptions.kivreport_errors import UnknownClientError  # noqa: E402
from tavrin.kivreport import testsuite  # noqa: E402

SUITE = testsuite.TestSuite


class TestOutcome:
    """Stand-in of the test-case element: context kinds are recognised by class name."""
    __test__ = False
    tag = "testcase"

    def __repr__(self):
        return "TC"

    def __str__(self):
        return "test case"


def test_tree_built_from_python_gives_nodes_texts_and_counts(capfd):
    t = ClientsTree(verbose=True)
    root = t.add_client("h", "1", "nobody", "0")
    assert isinstance(root, ClientNode) and t.root is root and root.parent is None
    first = t.add_client("h", "2", "h", "1")
    assert t.add_client("h", "3", "h", "2").parent is first
    t.add_client("h", "4", "h", "1")
    assert t.add_client("h", "2", "h", "1") is first  # live, same parent: the same node
    assert (t.size, [c.pid for c in root.children]) == (4, ["2", "4"])
    capfd.readouterr()
    tc = TestOutcome()
    t.push_client_ctx("h", "1", tc)
    assert str(t) == "Client (h, 1, stack [TC])\n\tClient (h, 2, stack [])\n\t\tClient (h, 3, stack [])\n" \
                     "\tClient (h, 4, stack [])\n"
    assert root.__str__(0, False) == "Client (h, 1, stack [TC])\n"
    assert first.__str__(level=2) == "\t\tClient (h, 2, stack [])\n\t\t\tClient (h, 3, stack [])\n"
    assert t.get_client_ctx("h", "3") is tc  # inherited from the nearest ancestor with a context
    assert t.pop_client_ctx("h", "3") is None and t.get_num_ctxs() == 1  # pops only its own stack
    assert t.find_client("h", 3) is None and t.find_client("h", "3") is not None
    with pytest.raises(UnknownClientError):
        t.push_client_ctx("h", "9", tc)
    # every accepted push and pop prints the whole tree once, an empty pop too; a refused one nothing
    assert capfd.readouterr().out == (str(t) + "\n") * 2


def test_node_refuses_non_nodes_with_a_bare_type_error():
    n = ClientNode("h1", 42)
    assert repr(n) == "Client (h1, 42, stack [])"
    for bad in (None, "h", 1):
        with pytest.raises(TypeError) as info:
            n.set_parent(bad)
        assert str(info.value) == "" and n.parent is None
        with pytest.raises(TypeError):
            n.add_child(bad)
        assert n.children == []


def test_error_templates_and_unknown_kind(runner):
    templates = {
        "invalid_stop_request": "INVALID_STOP_REQUEST. Received stop request for %s in a %s context.",
        "invalid_start_request": "INVALID_START_REQUEST. Cannot start %s context inside %s.",
        "duplicate_id": "DUPLICATE_ID. A %s with ID %s already exists in %s. Attributes of the existing one will be updated.",
        "no_initinfo": "NO_INITINFO. The current context %s does not have initinfo section.",
        "no_runinfo": "NO_RUNINFO. The current context %s does not have runinfo section.",
        "duplicate_infrahandler": "DUPLICATE_INFRAHANDLER. A(n) %s InfraHandlerSection named '%s' already exists in %s. ",
        "invalid_operation": "INVALID_OPERATION. Cannot '%s' in %s.",
    }
    assert list(runner._error_msgs.items()) == list(templates.items())
    runner.register_client("h", "1", "x", "0")
    filled = [
        ("invalid_stop_request", dict(received_ctx=SUITE, cur_ctx=None), ("<class 'tavrin.kivreport.testsuite.TestSuite'>", None)),
        ("invalid_start_request", dict(received_ctx=TestOutcome(), cur_ctx=TestOutcome()), ("test case", "test case")),
        ("duplicate_id", dict(received_ctx="TestStage", id=5, clienthost="h", pid="1"), ("TestStage", 5, None)),
        ("no_runinfo", dict(clienthost="h", pid="1"), (None,)),
        ("duplicate_infrahandler", dict(tag="pretestHandler", name="n", clienthost="h", pid="1"), ("pretestHandler", "n", None)),
        ("invalid_operation", dict(operation="abort", cur_ctx=None), ("abort", None)),
    ]
    for kind, kw, values in filled:
        assert runner._error_msg(kind, **kw) == runner._error_msgs[kind] % values
    assert runner._error_msg("no_such_kind") == "Unknown error."
    assert runner._error_msg("no_such_kind", log_error=False) == "Unknown error."
    assert task_log(runner).count("WARNING: Unknown error.") == 1
    with pytest.raises(UnknownClientError):  # the kinds that look up the caller need a live caller
        runner._error_msg("no_initinfo")


def test_duplicate_id_names_the_class_by_its_bare_name(runner):
    class Widget:
        pass
    runner.register_client("h", "1", "x", "0")
    runner.set_mode({"mode": "lenient"})
    for cls, name in [(Widget, "Widget"), (TestOutcome, "TestOutcome")]:
        assert runner._handle_invalid_request("duplicate_id", received_ctx=cls, id=3, clienthost="h", pid="1") is None
        assert f"WARNING: DUPLICATE_ID. A {name} with ID 3 already exists in None." in task_log(runner)


def test_hierarchy_tests_take_classes_and_elements_alike(runner):
    suite = runner._kivreport.testsuite

    class Unlisted:
        pass
    cases = [  # elt1, elt2, is_ancestor, is_descendant
        (None, None, True, False),
        (SUITE, SUITE, False, False),
        (suite, SUITE, False, False),
        (SUITE, None, False, True),
        (suite, None, False, True),
        (None, suite, True, False),
        (SUITE, TestOutcome, True, False),
        (suite, TestOutcome(), True, False),
        (TestOutcome(), suite, False, True),
        (Unlisted, suite, False, False),
        (suite, Unlisted(), False, False),
    ]
    for a, b, anc, desc in cases:
        assert (runner._is_ancestor(a, b), runner._is_descendant(a, b)) == (anc, desc), (a, b)


def test_lenient_stop_for_an_inner_level_that_is_not_open_warns_twice(runner):
    runner.register_client("h", "1", "x", "0")
    runner._push_context(runner._kivreport.testsuite, "h", "1")
    runner._handle_unexpected_stop("h", "1", TestOutcome)
    assert task_log(runner).count("INVALID_STOP_REQUEST. Received stop request for <class '") == 1
    runner.set_mode({"mode": "Lenient"})
    runner._handle_invalid_request("invalid_stop_request", received_ctx=TestOutcome, cur_ctx=None,
                                   clienthost="h", pid="1")
    assert task_log(runner).count("INVALID_STOP_REQUEST.") == 3
    assert runner.get_stack_size({}) == 1  # nothing stopped


def test_calls_are_traced_with_the_object_as_the_interpreter_shows_it(tmp_path):
    r = KivRunner(tmp_path / "logs", "task.log")  # path objects, as the interpreter's path functions take
    assert r._logfile == str(tmp_path / "logs" / "task.log")
    r.register_client("h", "1", "x", "0")
    text = task_log(r)
    assert f"Arguments are: ({r!r}, 'h', '1', 'x', '0'), {{}}" in text
    r.terminate_server()
    text = task_log(r)
    assert "Entering terminate_server" in text and f"Arguments are: ({r!r},), {{}}" in text


@pytest.mark.parametrize("call", [
    lambda r: r.set_max({"errors": "7", "clienthost": "h", "pid": "1"}),  # an argument error
    lambda r: r.register_client("h", "2", "nobody", "0"),  # a server error (a fault)
    lambda r: r.register_client("h"),  # the interpreter's own error for a bad call
], ids=["argument error", "server error", "bad call"])
def test_a_failed_call_is_traced_as_the_decorator_traces_it(runner, call):
    logger = logging.getLogger("tavrin.kivreport.toplevel.decorators")
    lines = []

    class Keep(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    runner.register_client("h", "1", "x", "0")
    keep = Keep(logging.DEBUG)
    logger.addHandler(keep)
    try:
        with pytest.raises(Exception) as info:
            call(runner)
        served = [line for line in lines if line.startswith("Exception ")]
        lines.clear()

        @log_it
        def decorated():
            raise info.value
        with pytest.raises(Exception):
            decorated()
        expected = [line for line in lines if line.startswith("Exception ")]
    finally:
        logger.removeHandler(keep)
    assert served == expected == ["Exception " + str(info.value)]


def test_verbose_server_prints_the_tree_from_its_own_process(tmp_path, capfd):
    r = KivRunner(str(tmp_path), "task.log", verbose=True)
    r.start_server()
    try:
        p = proxy(r)
        p.register_client("h", "1", "x", "0")
        p.register_client("h", "2", "h", "1")
        p.register_client("h", "2", "h", "1")  # known: nothing printed
        p.print_client_tree({})
    finally:
        r.terminate_server()
    out = capfd.readouterr().out
    assert out == ("*" * 80 + "\nStarting KivRunner...\n" + "*" * 80 + "\n"
                   "Client (h, 1, stack [])\n\n"
                   "Client (h, 1, stack [])\n\tClient (h, 2, stack [])\n\n"
                   "Client (h, 1, stack [])\n\tClient (h, 2, stack [])\n\n")


def test_printed_diagnostics_go_through_sys_stdout_in_order_with_python_prints(tmp_path):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        tree = ClientsTree(verbose=True)
        print("first")
        tree.add_client("h", "1", "x", "0")
        for _ in tree.terminate_client("h", "1"):
            pass
        tree.root.add_ctx(TestOutcome())  # refused: the node is terminated
        print("then a server object")
        r = KivRunner(str(tmp_path), "task.log", verbose=True)
        try:
            r.register_client("h", "2", "x", "0")
            r.print_client_tree({})
        finally:
            r.terminate_server()
        print("last")
    assert out.getvalue() == ("first\nClient (h, 1, stack [])\n\n"
                              "This client is terminated. Can't add ctx\n"
                              "then a server object\n" + "*" * 80 + "\nStarting KivRunner...\n" + "*" * 80 + "\n"
                              + "Client (h, 2, stack [])\n\n" * 2 + "last\n")


def test_a_forked_server_prints_through_the_sys_stdout_it_inherited(tmp_path, monkeypatch):
    printed = tmp_path / "printed.txt"
    with open(printed, "w") as f:
        monkeypatch.setattr(sys, "stdout", f)
        r = KivRunner(str(tmp_path), "task.log", verbose=True)
        r.start_server()
        try:
            proxy(r).register_client("h", "1", "x", "0")
            proxy(r).print_client_tree({})
        finally:
            r.terminate_server()
    assert printed.read_text() == "*" * 80 + "\nStarting KivRunner...\n" + "*" * 80 + "\n" + \
        "Client (h, 1, stack [])\n\n" * 2


def test_class_fields_are_plain_values_that_objects_assign(tmp_path):
    assert (KivRunner._isserverstarted, KivRunner._log, KivRunner._logsdir) == (False, None, None)
    r = KivRunner(str(tmp_path), "task.log")
    try:
        assert r._log is logging.getLogger("tavrin.kivreport.kivrunner") and r._logsdir == str(tmp_path)
        assert r._isserverstarted is False
        r.start_server()
        assert r._isserverstarted is True
        r.terminate_server()
        assert r._isserverstarted is False
        for name, value in [("_isserverstarted", True), ("_log", logging.getLogger("other")), ("_logsdir", "/else")]:
            setattr(r, name, value)
            assert getattr(r, name) is value
        assert (KivRunner._isserverstarted, KivRunner._log, KivRunner._logsdir) == (False, None, None)
    finally:
        r.terminate_server()


def test_node_constructor_refuses_a_parent_that_is_not_a_node():
    with pytest.raises(TypeError):
        ClientNode("h", "2", "not a node")
    parent = ClientNode("h", "1")
    assert ClientNode("h", "2", parent).parent is parent and ClientNode("h", "3", None).parent is None


def test_context_stack_is_the_nodes_own_list():
    tree = ClientsTree()
    node = tree.add_client("h", "1", "x", "0")
    tc = TestOutcome()
    node.ctx_stack.append(tc)
    assert tree.get_client_ctx("h", "1") is tc and tree.get_num_ctxs() == 1
    assert list(node.ctx_stack) == [tc] and len(node.ctx_stack) == 1
    tree.push_client_ctx("h", "1", SUITE)
    assert node.ctx_stack[-1] is SUITE
    assert node.ctx_stack.pop() is SUITE and node.cur_ctx() is tc
    node.ctx_stack.clear()
    assert node.pop_ctx() is None and tree.get_num_ctxs() == 0
