import multiprocessing
import socket

import pytest

from tavrin.kivreport import _package
from tavrin.kivreport.kivrunner import KivRunner
from kivcalls import ME


@pytest.fixture
def clock():
    """Sets the report core's clock: `clock(datetime)`; the real clock again after the test."""
    def set_time(t):
        _package._set_time(t)
    yield set_time
    _package._set_time(None)


@pytest.fixture
def runner(tmp_path):
    """A report server object, not started; after the test its server (if any) ends and its handler goes."""
    r = KivRunner(str(tmp_path), "task.log")
    yield r
    r.terminate_server()


@pytest.fixture
def server(runner):
    """The `runner` with its server process started."""
    runner.start_server()
    return runner


@pytest.fixture
def free_port():
    """A local port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _put_result(queue, fn):
    queue.put(fn())


@pytest.fixture
def run_forked():
    """`run_forked(fn)` calls `fn()` in a forked child process and gives back (the child process, what
    `fn` returned); the child has ended when it returns."""
    def run(fn):
        ctx = multiprocessing.get_context("fork")
        queue = ctx.Queue()
        child = ctx.Process(target=_put_result, args=(queue, fn))
        child.start()
        result = queue.get(timeout=30)
        child.join(30)
        return child, result
    return run


@pytest.fixture
def local(tmp_path, monkeypatch):
    """A server object used in-process, in the test's own folder, with one registered client `ME`; the
    relative log path "l" names an empty file."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "l").write_text("")
    r = KivRunner(str(tmp_path), "task.log")
    r.register_client(ME["clienthost"], ME["pid"], "none", "0")
    yield r
    r.terminate_server()
