"""KivClient against the standard library's XML-RPC server: identity, fault mapping, connection
failures, fork support and command-line construction."""
import collections
import datetime
import enum
import logging
import multiprocessing
import os
import subprocess
import sys
import time
import xmlrpc.client
from pathlib import Path

import pytest

from tavrin.kivreport import client as client_mod
from tavrin.kivreport.client import KivClient
from tavrin.kivreport.exceptions import kivreport_errors as ke

PEER = Path(__file__).with_name("xmlrpc_peer.py")


def start_peer(port=0):
    proc = subprocess.Popen([sys.executable, str(PEER), str(port)], stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


@pytest.fixture
def peer():
    proc, port = start_peer()
    yield port
    proc.kill()
    proc.wait()


def recorded(port):
    return xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}", allow_none=True).recorded()


def connected(port, **kw):
    c = KivClient(port=port, servername="127.0.0.1", **kw)
    c.connect()
    return c


def test_identity_added_to_every_call(peer):
    c = connected(peer, ppid="1", phost="parenthost")
    assert recorded(peer)[0] == ["register_client", [c._hostname, str(os.getpid()), "parenthost", "1"]]
    kwargs, args = c.echo()
    assert list(kwargs.items()) == [("pid", c._pid), ("clienthost", c._hostname)]
    kwargs, args = c.echo(1, None, tcid="t1", pid="spoofed", extra=2.5)
    assert list(kwargs) == ["tcid", "pid", "extra", "clienthost"]
    assert kwargs["pid"] == c._pid and kwargs["extra"] == 2.5
    assert args == [1, None]


def test_wrapped_interpreter_proxy_is_used_as_is(peer):
    proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{peer}", allow_none=True)
    c = KivClient(wrapped=proxy, port=peer, servername="127.0.0.1", ppid="3")
    kwargs, _ = c.echo(a=1)
    assert kwargs == {"a": 1, "pid": c._pid, "clienthost": c._hostname}
    with pytest.raises(ke.TestcaseNotFound):
        c.fault(code=102, text="x")


MAPPED = {101: ke.TestscriptNotFound, 102: ke.TestcaseNotFound, 103: ke.SubTestNotFound,
          106: ke.UnknownParentClientError, 108: ke.UnknownClientError, 109: ke.NoConnectionError,
          110: ke.ServerNotStarted, 111: ke.InvalidOperationError}


@pytest.mark.parametrize("code", [1, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 999])
def test_fault_mapping(peer, code):
    c = connected(peer, ppid="1")
    with pytest.raises(xmlrpc.client.Fault) as got:
        c.fault(code=code, text=f"text {code}")
    err = got.value
    assert (err.faultCode, err.faultString) == (code, f"text {code}")
    if code in MAPPED:
        assert type(err) is MAPPED[code]
        assert err.message == f"text {code}"
    else:
        assert type(err) is xmlrpc.client.Fault
    assert err.__cause__ is None and err.__context__ is None


class _Attrs:
    def __init__(self):
        self.a = 1
        self.b = [2.5, None]


class _Text(str):
    pass


class _Number(enum.IntEnum):
    ONE = 1


def _recursive():
    items = []
    items.append(items)
    return items


# Values as the interpreter's XML-RPC client would send them, so the server sees the same types.
SENT_AS_THE_INTERPRETER_SENDS = [
    ("datetime drops fraction", datetime.datetime(2024, 1, 2, 3, 4, 5, 999)),
    ("aware datetime drops zone",
     datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=2), "Z2"))),
    ("DateTime wrapper", xmlrpc.client.DateTime("20240102T03:04:05")),
    ("Binary wrapper", xmlrpc.client.Binary(b"\x00\xff")),
    ("bytearray", bytearray(b"ab")),
    ("bytes", b"x"),
    ("instance attributes", _Attrs()),
    ("nested tuples", (1, (2, "t"))),
    ("nested dict", {"k": {"n": [True, -0.0]}}),
]


@pytest.mark.parametrize("value", [c[1] for c in SENT_AS_THE_INTERPRETER_SENDS],
                         ids=[c[0] for c in SENT_AS_THE_INTERPRETER_SENDS])
def test_arguments_marshalled_as_the_interpreter_does(peer, value):
    c = connected(peer, ppid="1")
    reference = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{peer}", allow_none=True)
    expected = reference.echo({"v": value}, value)
    got = c.echo(value, v=value)

    def plain(v):
        # The wrappers compare by content; give them a form that equality sees through.
        if isinstance(v, xmlrpc.client.DateTime):
            return ("DateTime", v.value)
        if isinstance(v, xmlrpc.client.Binary):
            return ("Binary", v.data)
        if isinstance(v, list):
            return [plain(x) for x in v]
        if isinstance(v, dict):
            return {k: plain(x) for k, x in v.items()}
        return v
    assert plain(got[0]["v"]) == plain(expected[0]["v"])
    assert plain(got[1]) == plain(expected[1])


@pytest.mark.parametrize("text, sent", [
    ("a\ufffeb", "a\ufffdb"),
    ("\uffff\ufffe", "\ufffd\ufffd"),
    ("ctl\x01\x1b", "ctl\ufffd\ufffd"),
])
def test_forbidden_characters_travel_as_one_replacement_each(peer, text, sent):
    c = connected(peer, ppid="1")
    kwargs, args = c.echo(text, v=text)
    assert kwargs["v"] == sent and args == [sent]


# Values that XML-RPC cannot carry fail before anything is sent, with the interpreter's error,
# instead of reaching the server as the text of the value.
REFUSED = [
    ("set", {1}, TypeError, "cannot marshal <class 'set'> objects"),
    ("text subclass", _Text("q"), TypeError, "cannot marshal <class 'test_client._Text'> objects"),
    ("int enum", _Number.ONE, TypeError, "cannot marshal <enum '_Number'> objects"),
    ("ordered dict", collections.OrderedDict(a=1), TypeError,
     "cannot marshal <class 'collections.OrderedDict'> objects"),
    ("time span", datetime.timedelta(1), TypeError, "cannot marshal <class 'datetime.timedelta'> objects"),
    ("number keys", {"d": {1: 2}}, TypeError, "dictionary key must be string"),
    ("beyond 64 bits", [2**70], OverflowError, "int exceeds XML-RPC limits"),
    ("just past 64 bits", 2**63, OverflowError, "int exceeds XML-RPC limits"),
    ("recursive list", _recursive(), TypeError, "cannot marshal recursive sequences"),
]


@pytest.mark.parametrize("value, err, text", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_values_xmlrpc_cannot_carry_are_refused(peer, value, err, text):
    c = connected(peer, ppid="1")
    before = len(recorded(peer))
    for call in (lambda: c.echo(v=value), lambda: c.echo(value), lambda: c.xmlrpc.echo({}, value)):
        with pytest.raises(err) as got:
            call()
        assert str(got.value) == text
    assert len(recorded(peer)) == before


def test_bad_truth_of_parent_fields_propagates():
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth value")
    for kw in ({"ppid": NoTruth()}, {"ppid": "1", "phost": NoTruth()}):
        with pytest.raises(RuntimeError, match="no truth value"):
            KivClient(port=1, servername="h", **kw)


def test_other_server_failure_is_plain_fault_1(peer):
    c = connected(peer, ppid="1")
    with pytest.raises(xmlrpc.client.Fault) as got:
        c.boom()
    assert got.value.faultCode == 1 and "plain failure" in got.value.faultString


def test_unconnected_client_has_no_remote_methods():
    c = KivClient(port=1, servername="127.0.0.1", ppid="1")
    for name in ("start_testcase", "test_connection", "_private", "__deepcopy__"):
        with pytest.raises(AttributeError):
            getattr(c, name)


def test_private_names_are_never_remote(peer):
    c = connected(peer, ppid="1")
    before = len(recorded(peer))
    for name in ("_secret", "__length_hint__", "__deepcopy__"):
        assert not hasattr(c, name)
    assert len(recorded(peer)) == before


def test_proxy_refuses_private_names_and_serves_public_ones(peer):
    # Probes of private and special names (copying, pickling, introspection) must not become remote
    # methods, on the proxy itself nor on its dotted method names.
    proxy = connected(peer, ppid="1").xmlrpc
    assert type(proxy).__name__ == "NativeServerProxy"
    for name in ("_secret", "__length_hint__", "__deepcopy__", "_"):
        assert not hasattr(proxy, name)
        assert not hasattr(proxy.system, name)
        assert not hasattr(proxy.system.listMethods, name)
    # public names still reach the server
    assert proxy.echo({"k": 1}, 2) == [{"k": 1}, [2]]


def test_no_server_bounded_retries(monkeypatch, caplog, free_port):
    sleeps = []
    monkeypatch.setattr(time, "sleep", sleeps.append)
    c = KivClient(port=free_port, servername="127.0.0.1", ppid="1")
    with caplog.at_level(logging.DEBUG, logger="tavrin.kivreport.client"):
        with pytest.raises(ke.NoConnectionError) as got:
            c.connect()
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 50 and sleeps == [0.5] * 50
    assert warnings[0].startswith(f"Attempt 1 out of 50 {c!r} could not connect on port {c._serverport}")
    assert warnings[-1].endswith(".Trying to reconnect in 0.5 sec...")
    assert [r.levelno for r in caplog.records].count(logging.ERROR) == 1
    assert got.value.message == f"Client process {c._pid} is not connected to server localhost:{c._serverport}"
    assert c.xmlrpc is None


def test_connect_log_lines_and_failed_reconnect_keeps_proxy(monkeypatch, caplog):
    proc, port = start_peer()
    try:
        with caplog.at_level(logging.DEBUG, logger="tavrin.kivreport.client"):
            c = connected(port, ppid="1")
            proxy = c.xmlrpc
            assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
                (logging.DEBUG, f"{c!r} trying to connect to Server (host: 127.0.0.1, port: {port})"),
                (logging.DEBUG, f"{c!r} is connected on port {port}")]
            caplog.clear()
            proc.kill()
            proc.wait()
            monkeypatch.setattr(time, "sleep", lambda _: None)
            with pytest.raises(ke.NoConnectionError):
                c.connect()
        lines = [(r.levelno, r.getMessage()) for r in caplog.records]
        assert lines[0] == (logging.DEBUG, f"{c!r} trying to connect to Server (host: 127.0.0.1, port: {port})")
        assert lines[1:51] == [
            (logging.WARNING, f"Attempt {n} out of 50 {c!r} could not connect on port {port}"
                              ".Trying to reconnect in 0.5 sec...") for n in range(1, 51)]
        assert lines[51:] == [(logging.ERROR, f"{c!r} could not connect to Server (host: 127.0.0.1, port: {port})")]
        assert c.xmlrpc is proxy
    finally:
        proc.kill()
        proc.wait()


def test_server_coming_up_during_attempts(monkeypatch, caplog, free_port):
    port = free_port
    procs = []

    def sleep(seconds):
        if len(procs) == 0:
            procs.append(start_peer(port)[0])
    monkeypatch.setattr(time, "sleep", sleep)
    try:
        with caplog.at_level(logging.WARNING, logger="tavrin.kivreport.client"):
            c = connected(port, ppid="1")
        assert len(caplog.records) == 1
        assert recorded(port)[0][0] == "register_client"
        assert c.echo()[0]["pid"] == c._pid
    finally:
        for p in procs:
            p.kill()
            p.wait()


def test_interrupt_is_not_swallowed(monkeypatch, free_port):
    def interrupt(_):
        raise KeyboardInterrupt
    monkeypatch.setattr(time, "sleep", interrupt)
    with pytest.raises(KeyboardInterrupt):
        KivClient(port=free_port, servername="127.0.0.1", ppid="1").connect()


def test_server_gone_mid_run():
    proc, port = start_peer()
    c = connected(port, ppid="1")
    proc.kill()
    proc.wait()
    with pytest.raises(ke.NoConnectionError) as got:
        c.start_testcase
    assert got.value.__context__ is not None


def test_refused_registration_is_the_plain_fault(peer):
    c = KivClient(port=peer, servername="127.0.0.1", ppid="1", phost="unknown")
    with pytest.raises(xmlrpc.client.Fault) as got:
        c.connect()
    assert type(got.value) is xmlrpc.client.Fault and got.value.faultCode == 106
    assert c.xmlrpc is None


@pytest.mark.parametrize("kw, ppid", [({"ppid": 0}, None), ({"ppid": None}, None), ({"ppid": ""}, None),
                                     ({"ppid": "0"}, "0"), ({"ppid": 42}, "42")])
def test_parent_pid_defaults(kw, ppid):
    c = KivClient(port=0, servername="h", phost="", **kw)
    assert c._serverport == "0"
    assert c._ppid == (ppid if ppid is not None else str(os.getppid()))
    assert c._phostname == os.uname().nodename


def test_repr():
    c = KivClient(port=1, servername="h", ppid=7)
    assert repr(c) == f"Client (host: {os.uname().nodename}, pid: {os.getpid()}, ppid: 7)"


@pytest.mark.parametrize("argv, port, server, ppid", [
    (["--port", "4321", "--servername", "10.0.0.1", "&"], "4321", "10.0.0.1", None),
    (["-p", "0", "-n", "127.0.0.1", "-ppid", "0"], "0", "127.0.0.1", "0"),
    (["-n", "h", "--unknown", "x"], "0", "h", None),
])
def test_create_from_cli(monkeypatch, argv, port, server, ppid):
    monkeypatch.setattr(sys, "argv", ["prog"] + argv)
    c = KivClient.create_from_cli()
    assert type(c) is KivClient and c.xmlrpc is None
    assert (c._serverport, c._servername) == (port, server)
    assert c._ppid == (ppid if ppid is not None else str(os.getppid()))
    assert c._phostname == os.uname().nodename


def test_create_from_cli_failures(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["prog"])
    with pytest.raises(AssertionError):
        KivClient.create_from_cli()
    monkeypatch.setattr(sys, "argv", ["prog", "-p", "x", "-n", "h"])
    with pytest.raises(ValueError):
        KivClient.create_from_cli()


def test_enable_disable_forked(caplog):
    c = KivClient(port=1, servername="h", ppid="1")
    with caplog.at_level(logging.DEBUG, logger="tavrin.kivreport.client"):
        c.disable_forked()
        c.enable_forked()
        c.enable_forked()
        entries = [k for k, v in multiprocessing.util._afterfork_registry.items() if v is c]
        assert len(entries) == 1
        c.disable_forked()
        assert not [k for k, v in multiprocessing.util._afterfork_registry.items() if v is c]
    assert [r.getMessage() for r in caplog.records] == [
        "KivClient auto-reconnect was not enabled", "Enabled KivClient auto-reconnect",
        "KivClient auto-reconnect is already enabled", "Disabled KivClient auto-reconnect"]


@pytest.mark.parametrize("enabled", [True, False])
def test_forked_child_reports_under_its_own_identity(peer, run_forked, enabled):
    c = connected(peer, ppid="1")
    if enabled:
        c.enable_forked()
    child, (pid, ppid, kwargs) = run_forked(lambda: (c._pid, c._ppid, c.echo(where="child")[0]))
    c.disable_forked()
    if enabled:
        assert (pid, ppid) == (str(child.pid), c._pid)
        assert kwargs["pid"] == str(child.pid)
        regs = [args for name, args in recorded(peer) if name == "register_client"]
        assert regs[-1] == [c._hostname, str(child.pid), c._hostname, c._pid]
    else:
        assert (pid, kwargs["pid"]) == (c._pid, c._pid)
    # The parent's own connection still works after the child used its own.
    assert c.echo()[0]["pid"] == c._pid


class ScriptedPeer:
    """A keep-alive XML-RPC peer on a raw socket, for the ways a server may treat a connection.

    `plan(conn, n, method)` is asked before the n-th request (from 0) of connection `conn` (from 0)
    is answered: "answer", "close" (end the connection without answering), or an HTTP status to
    answer with instead. Every request is recorded as (conn, method)."""

    def __init__(self, plan):
        import socket
        import threading
        self.plan, self.seen, self.current = plan, [], None
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn_no = 0
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.current = sock
            with sock:
                try:
                    self._connection(sock, conn_no)
                except OSError:
                    return
            conn_no += 1

    def _connection(self, sock, conn_no):
        data, n = b"", 0
        while True:
            head_end = data.find(b"\r\n\r\n")
            if head_end < 0 or len(data) < head_end + 4 + self._length(data[:head_end]):
                chunk = sock.recv(65536)
                if not chunk:
                    return
                data += chunk
                continue
            end = head_end + 4 + self._length(data[:head_end])
            body, data = data[head_end + 4:end], data[end:]
            params, method = xmlrpc.client.loads(body)
            self.seen.append((conn_no, method))
            what = self.plan(conn_no, n, method)
            n += 1
            if what == "close":
                return
            if what == "answer":
                answer = xmlrpc.client.dumps((params[0] if method == "echo" else True,), methodresponse=True,
                                             allow_none=True).encode()
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(answer), answer))
            else:
                sock.sendall(b"HTTP/1.1 %d Oops\r\nContent-Length: 0\r\n\r\n" % what)

    @staticmethod
    def _length(head):
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                return int(line.split(b":")[1])
        return 0

    def close(self):
        import socket
        # Shutting the sockets down wakes the thread wherever it waits, so it ends here.
        for sock in (self.listener, self.current):
            try:
                if sock is not None:
                    sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(5)
        self.listener.close()


@pytest.fixture
def scripted():
    peers = []

    def make(plan):
        peers.append(ScriptedPeer(plan))
        return peers[-1]
    yield make
    for p in peers:
        p.close()


def test_connection_closed_between_the_ping_and_the_call(scripted):
    # The first connection answers the check, the registration and the next ping, then ends without
    # answering the call: the call goes once more on a new connection and is answered once.
    peer = scripted(lambda conn, n, method: "close" if conn == 0 and n == 3 else "answer")
    c = connected(peer.port, ppid="1")
    method = c.echo
    time.sleep(0.05)
    assert method(tag="once") == {"tag": "once", "pid": c._pid, "clienthost": c._hostname}
    assert peer.seen[:3] == [(0, "test_connection"), (0, "register_client"), (0, "test_connection")]
    assert [m for _, m in peer.seen].count("echo") == 2 and peer.seen[-1][0] == 1
    assert c.echo(tag="then")["tag"] == "then"  # the new connection goes on


def test_failed_ping_fails_the_call_and_keeps_the_connection_in_step(scripted):
    # The ping before the first remote call is answered with an HTTP error; the call behind it has
    # reached the server, its answer is dropped, and the client raises as before.
    peer = scripted(lambda conn, n, method: 500 if (conn, n) == (0, 2) else "answer")
    c = connected(peer.port, ppid="1")
    method = c.echo  # the ping goes; its answer is read with the call's
    with pytest.raises(ke.NoConnectionError) as got:
        method(tag="lost")
    assert isinstance(got.value.__context__, xmlrpc.client.ProtocolError)
    assert got.value.__context__.errcode == 500
    assert peer.seen[2:] == [(0, "test_connection"), (0, "echo")]
    assert c.echo(tag="next")["tag"] == "next"
    assert peer.seen[-1] == (0, "echo")  # still the first connection, in step


def test_method_read_but_never_called_leaves_the_connection_in_step(scripted):
    peer = scripted(lambda conn, n, method: "answer")
    c = connected(peer.port, ppid="1")
    for _ in range(3):
        c.echo  # each read pings; the answers wait
    assert c.echo(k=1)["k"] == 1
    assert c.test_connection() is True
    assert [m for _, m in peer.seen] == ["test_connection", "register_client"] + ["test_connection"] * 4 + [
        "echo", "test_connection", "test_connection"]
    assert {conn for conn, _ in peer.seen} == {0}
