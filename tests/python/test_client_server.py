"""KivClient against the real report server: registration, identity, fault classes, wide integers,
a forked child registered under its parent."""
import os
import socket
import xmlrpc.client

import pytest

from tavrin.kivreport.client import KivClient


def client_of(server, **kw):
    c = KivClient(port=server.port, servername="127.0.0.1", **kw)
    c.connect()
    return c


def start_onto_captured_output(runner):
    """Starts the server from the test's body: the server prints from its own process, onto the standard
    output it was forked with, and `capfd` captures it only while the test's body runs."""
    runner.start_server()
    return runner


def client_tree(client, capfd):
    """The server's client tree as it prints it."""
    capfd.readouterr()
    client.print_client_tree()
    return capfd.readouterr().out


def test_registration_and_calls_carry_the_identity(runner, capfd):
    server = start_onto_captured_output(runner)
    root = client_of(server, ppid="1")
    assert root.test_connection() is True
    assert root.get_stack_size() == 0
    tree = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.port}", allow_none=True)
    assert tree.get_stack_size({"pid": root._pid, "clienthost": root._hostname}) == 0
    # A second client of the same process names the first as its parent and is placed under it.
    child = KivClient(port=server.port, servername="127.0.0.1", ppid=root._pid)
    child._pid = str(int(root._pid) + 100000)
    child.connect()
    assert child.get_stack_size() == 0
    host = root._hostname
    assert client_tree(root, capfd) == (f"Client ({host}, {root._pid}, stack [])\n"
                                        f"\tClient ({host}, {child._pid}, stack [])\n\n")


def test_server_faults_arrive_as_their_classes(server):
    c = client_of(server, ppid="1")
    orphan = KivClient(port=server.port, servername="127.0.0.1", ppid="999999999", phost="nohost")
    orphan._pid = "424242"
    with pytest.raises(xmlrpc.client.Fault) as got:
        orphan.connect()
    assert type(got.value) is xmlrpc.client.Fault and got.value.faultCode == 106
    assert orphan.xmlrpc is None
    with pytest.raises(xmlrpc.client.Fault) as got:
        c.set_mode()
    assert type(got.value) is xmlrpc.client.Fault and got.value.faultCode == 1
    assert got.value.faultString.startswith(
        "<class 'tavrin.kivreport.exceptions.argument_errors.MissingArgError'>:")


def test_wide_integers_travel(server):
    c = client_of(server, ppid="1")
    assert c.set_max(errors=2**40, jobs=3) is None


def test_forked_child_registers_under_the_forking_process(runner, run_forked, capfd):
    c = client_of(start_onto_captured_output(runner), ppid="1")
    c.enable_forked()
    try:
        p, (pid, ppid, size) = run_forked(lambda: (c._pid, c._ppid, c.get_stack_size()))
    finally:
        c.disable_forked()
    assert (pid, ppid, size) == (str(p.pid), c._pid, 0)
    assert p.exitcode == 0
    host = c._hostname
    assert client_tree(c, capfd) == (f"Client ({host}, {c._pid}, stack [])\n"
                                     f"\tClient ({host}, {p.pid}, stack [])\n\n")


def _sockets_to(port):
    """Timeouts (receive, send) of this process's sockets connected to `port`."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            s = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue
        with s:
            try:
                if s.getpeername()[1] != port:
                    continue
            except (OSError, IndexError, TypeError):
                continue
            found.append(tuple(s.getsockopt(socket.SOL_SOCKET, opt, 16)
                               for opt in (socket.SO_RCVTIMEO, socket.SO_SNDTIMEO)))
    return found


def test_the_proxy_has_no_time_out_of_its_own(server):
    c = client_of(server)
    c.test_connection()
    timeouts = _sockets_to(server.port)
    assert timeouts, "the client keeps its connection open"
    assert all(t == (bytes(16), bytes(16)) for t in timeouts)


# A lone surrogate has no UTF-8 form: sent, it would reach the server as U+FFFD, where ids that differ
# only there meet as one. The client refuses it before sending, with the server object's own words.
@pytest.mark.parametrize("send, call, given_as", [
    (lambda c, t: c.start_testcase(tcid=t, logfilepath="l"), "start_testcase", "'tcid'"),
    (lambda c, t: c.get_stack_size(**{t: 1}), "get_stack_size", None),
    (lambda c, t: c.start_testcase(t), "start_testcase", "argument"),
])
def test_a_client_refuses_a_text_with_a_lone_surrogate_before_sending(server, send, call, given_as):
    c = client_of(server)
    for lone in ("a\ud800", "a\udfff"):
        with pytest.raises(ValueError) as got:
            send(c, lone)
        what = given_as or f"key {lone!r}"
        assert str(got.value) == (f"{call}: the request's {what} holds a lone surrogate (U+{ord(lone[-1]):04X}), "
                                  "which has no UTF-8 form: no request can carry it")
    assert c.get_stack_size() == 0  # the connection is still in step
