"""KivClient against the real report server: registration, identity, fault classes, wide integers,
a forked child registered under its parent."""
import multiprocessing
import os
import xmlrpc.client

import pytest

from tavrin.kivreport.client import KivClient
from tavrin.kivreport.exceptions import kivreport_errors as ke
from tavrin.kivreport.kivrunner import KivRunner


@pytest.fixture
def runner(tmp_path):
    r = KivRunner(str(tmp_path / "logs"), "task.log")
    r.start_server()
    yield r
    r.terminate_server()


def client_of(runner, **kw):
    c = KivClient(port=runner.port, servername="127.0.0.1", **kw)
    c.connect()
    return c


def test_registration_and_calls_carry_the_identity(runner):
    root = client_of(runner, ppid="1")
    assert root.test_connection() is True
    assert root.get_stack_size() == 0
    tree = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{runner.port}", allow_none=True)
    assert tree.get_stack_size({"pid": root._pid, "clienthost": root._hostname}) == 0
    # A second client of the same process names the first as its parent and is placed under it.
    child = KivClient(port=runner.port, servername="127.0.0.1", ppid=root._pid)
    child._pid = str(int(root._pid) + 100000)
    child.connect()
    assert child.get_stack_size() == 0


def test_server_faults_arrive_as_their_classes(runner):
    c = client_of(runner, ppid="1")
    orphan = KivClient(port=runner.port, servername="127.0.0.1", ppid="999999999", phost="nohost")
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


def test_wide_integers_travel(runner):
    c = client_of(runner, ppid="1")
    assert c.set_max(errors=2**40, jobs=3) is None


def _child(c, queue):
    queue.put((c._pid, c._ppid, c.get_stack_size()))


def test_forked_child_registers_under_the_forking_process(runner):
    c = client_of(runner, ppid="1")
    c.enable_forked()
    try:
        ctx = multiprocessing.get_context("fork")
        queue = ctx.Queue()
        p = ctx.Process(target=_child, args=(c, queue))
        p.start()
        pid, ppid, size = queue.get(timeout=30)
        p.join(30)
    finally:
        c.disable_forked()
    assert (pid, ppid, size) == (str(p.pid), c._pid, 0)
    assert p.exitcode == 0
