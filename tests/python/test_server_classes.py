"""The module's XML-RPC server classes, for callers that serve through the interpreter's own server:
bases from `xmlrpc.server`, the /RPC2 path, and the orphan check in the loop hook."""
import http.client
import logging
import os
import sys
import threading
import time
import xmlrpc.client
import xmlrpc.server

import pytest

from tavrin.kivreport import kivrunner
from tavrin.kivreport.kivrunner import KivRunner, OrphanFreeSimpleXMLRPCServer, RequestHandler

PREFIX = "_OrphanFreeSimpleXMLRPCServer__"


@pytest.fixture
def served():
    """A server of the module's classes on a free loopback port, serving a few functions in a thread."""
    server = OrphanFreeSimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=RequestHandler, allow_none=True,
                                          logRequests=False)
    server.register_introspection_functions()
    server.register_function(lambda a, b: a + b, "add")
    server.register_function(lambda: None, "nothing")
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    thread.join(10)
    server.server_close()


def test_classes_derive_from_the_interpreters_server_and_handler():
    assert issubclass(OrphanFreeSimpleXMLRPCServer, xmlrpc.server.SimpleXMLRPCServer)
    assert issubclass(RequestHandler, xmlrpc.server.SimpleXMLRPCRequestHandler)
    assert RequestHandler.rpc_paths == ("/RPC2",)
    for cls in (OrphanFreeSimpleXMLRPCServer, RequestHandler):
        assert cls.__module__ == "tavrin.kivreport.kivrunner"
    assert "service_actions" in vars(OrphanFreeSimpleXMLRPCServer)


def test_serves_remote_methods_on_rpc2_only(served):
    port = served.server_address[1]
    proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
    assert proxy.add(2, 3) == 5
    assert proxy.nothing() is None
    assert "add" in proxy.system.listMethods()
    with pytest.raises(xmlrpc.client.Fault):
        proxy.missing()
    for path in ("/", "/RPC3", "/RPC2/x"):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("POST", path, body=xmlrpc.client.dumps((1, 2), "add"), headers={"Content-Type": "text/xml"})
        assert conn.getresponse().status == 404, path
        conn.close()


def test_a_server_object_served_through_the_interpreters_server(tmp_path):
    runner = KivRunner(str(tmp_path), "task.log")
    server = OrphanFreeSimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=RequestHandler, allow_none=True,
                                          logRequests=False)
    server.register_instance(runner)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.server_address[1]}/RPC2", allow_none=True)
        assert proxy.test_connection() is True
        assert proxy.register_client("h", "1", "x", "0") is None
        assert proxy.get_stack_size({}) == 0
        with pytest.raises(xmlrpc.client.Fault) as info:
            proxy.register_client("h", "2", "nobody", "0")
        assert info.value.faultCode == 106  # the server errors travel with their codes
    finally:
        server.shutdown()
        thread.join(10)
        server.server_close()
        runner.terminate_server()


def test_construction_records_the_check_time_and_the_module_logger():
    before = time.time()
    server = OrphanFreeSimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False)
    try:
        assert before <= getattr(server, PREFIX + "last_orphan_check_time") <= time.time()
        assert getattr(server, PREFIX + "log") is logging.getLogger("tavrin.kivreport.kivrunner")
    finally:
        server.server_close()


@pytest.fixture
def checked(monkeypatch):
    """A server whose clock and parent pid the test sets: `checked(now, ppid)` runs one loop hook."""
    owner = os.getppid()
    server = OrphanFreeSimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False)
    setattr(server, PREFIX + "last_orphan_check_time", 1000.0)

    def run(now, ppid):
        monkeypatch.setattr(time, "time", lambda: now)
        monkeypatch.setattr(os, "getppid", lambda: ppid)
        server.service_actions()
        return getattr(server, PREFIX + "last_orphan_check_time")
    yield run, owner
    server.server_close()


def test_orphan_check_runs_only_after_the_interval(checked):
    run, owner = checked
    assert run(1000.0 + kivrunner.ORPHAN_CHECK_INTERVAL, owner + 1) == 1000.0  # exactly the interval: no check
    assert run(1010.5, owner) == 1010.5  # checked; the owner is still the parent


@pytest.mark.parametrize("ppid", [1, 4242])
def test_orphan_check_ends_the_process_once_the_owner_is_gone(checked, ppid):
    run, owner = checked
    logger = logging.getLogger("tavrin.kivreport.kivrunner")
    messages = []

    class Keep(logging.Handler):
        def emit(self, record):
            messages.append(record.getMessage())

    keep = Keep(logging.DEBUG)
    logger.addHandler(keep)
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        with pytest.raises(SystemExit) as info:
            run(1010.5, ppid)  # adopted by init, or by a subreaper: either way orphaned
    finally:
        logger.removeHandler(keep)
        logger.setLevel(old_level)
    assert info.value.code == 0
    assert messages == [f"exiting orphan KivReport server process {os.getpid()}"]


def test_a_server_started_without_a_parent_to_watch_makes_no_orphan_check(monkeypatch):
    monkeypatch.setattr(os, "getppid", lambda: 1)
    server = OrphanFreeSimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False)
    try:
        setattr(server, PREFIX + "last_orphan_check_time", 0.0)
        server.service_actions()  # a parent of 1 from the start is not a lost owner
    finally:
        server.server_close()
