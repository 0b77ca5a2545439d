"""Native waits let the interpreter run: a server serving in a thread leaves the other threads of its
process running, a client shared by threads holds its connection for one call at a time, and a
signal's handler (Ctrl-C) or an interrupt that a log line meets ends a client's wait at once.

Each case runs in a child process with a time limit, so that a wait that never ends fails the test
rather than hanging the run."""
import signal
import socketserver
import subprocess
import sys
import textwrap
import threading
import time
from xmlrpc.server import SimpleXMLRPCServer

import pytest

from interrupted import start, wait_for


def run_child(code, *args, seconds=30):
    """Runs `code` in a new interpreter with `args`; its exit status and output once it ends, or None
    for the status when it did not end in time (it is killed then)."""
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return None, out, err
    return proc.returncode, out, err


class Peer(socketserver.ThreadingMixIn, SimpleXMLRPCServer):
    """An XML-RPC peer of the interpreter's that answers each connection in a thread of its own, so a
    call that it holds keeps no other caller waiting. It ends each connection after one answer."""
    daemon_threads = True


@pytest.fixture
def peer():
    """A running `Peer`: `hang` answers "late" after `seconds` (by default, once the test is over),
    `echo` answers what it got."""
    released = threading.Event()
    server = Peer(("127.0.0.1", 0), allow_none=True, logRequests=False)
    server.register_function(lambda: True, "test_connection")
    server.register_function(lambda *identity: True, "register_client")
    server.register_function(lambda kwargs, *args: [kwargs, list(args)], "echo")
    server.register_function(lambda kwargs: released.wait(kwargs.get("seconds", 60)) or "late", "hang")
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    released.set()
    server.shutdown()
    server.server_close()
    thread.join(5)


SERVER_IN_A_THREAD = """
    import sys, threading, time, xmlrpc.client
    from tavrin.kivreport.kivrunner import KivRunner

    r = KivRunner(sys.argv[1], "task.log")
    ticks = 0
    def tick():
        global ticks
        while True:
            ticks += 1
            time.sleep(0.005)
    threading.Thread(target=tick, daemon=True).start()
    serving = threading.Thread(target=r.run_server, daemon=True)
    serving.start()  # returns only once the new thread lets the others run
    deadline = time.monotonic() + 10
    while r.port == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    answers = []
    def ask():
        p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{r.port}/RPC2", allow_none=True)
        answers.append(p.test_connection())
        answers.append(p.get_stack_size({"pid": "1", "clienthost": "h"}))
    asking = threading.Thread(target=ask)
    asking.start()
    asking.join(10)
    before = ticks
    time.sleep(0.5)
    print(answers, ticks - before > 0, serving.is_alive())
"""


def test_a_server_serving_in_a_thread_lets_the_other_threads_run(tmp_path):
    # Another thread of the process keeps counting, and a client thread of the same process gets
    # its answers, while the server waits for requests and between them.
    status, out, err = run_child(SERVER_IN_A_THREAD, tmp_path, seconds=20)
    assert status == 0, f"the process did not end well ({status}): {err}"
    assert out == "[True, 0] True True\n", err


SHARED_CLIENT = """
    import sys, threading
    from tavrin.kivreport.client import KivClient

    c = KivClient(port=int(sys.argv[1]), servername="127.0.0.1", ppid="1")
    c.connect()
    wrong = []
    def calls(name, want):
        for i in range(200):
            try:
                got = getattr(c, name)(n=i) if name == "echo" else getattr(c, name)()
            except Exception as e:
                wrong.append(f"{name}: {e!r}")
                continue
            if got != want(i) or type(got) is not type(want(i)):
                wrong.append(f"{name}: {got!r}")
    answers = {"echo": lambda i: [{"n": i, "pid": c._pid, "clienthost": c._hostname}, []],
               "get_stack_size": lambda i: 0, "test_connection": lambda i: True}
    threads = [threading.Thread(target=calls, args=(name, answers[name])) for name in sys.argv[2:]]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(wrong[:5], len(wrong))
"""


@pytest.mark.parametrize("where, methods", [
    # A server that keeps the connection open: the two threads' requests share it.
    ("report server", ["get_stack_size", "test_connection"]),
    # One that ends it after each answer: every call opens its own, the pings too.
    ("one answer per connection", ["echo", "test_connection"]),
])
def test_a_client_shared_by_two_threads_answers_each_call_with_its_own_answer(request, where, methods):
    port = request.getfixturevalue("server").port if where == "report server" else request.getfixturevalue("peer")
    status, out, err = run_child(SHARED_CLIENT, port, *methods, seconds=60)
    assert status == 0, f"the process did not end well ({status}): {err}"
    assert out == "[] 0\n", err


FORKED_WHILE_A_THREAD_WAITS = """
    import os, sys, threading, time, warnings
    from tavrin.kivreport.client import KivClient

    warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads is what this tries
    c = KivClient(port=int(sys.argv[1]), servername="127.0.0.1", ppid="1")
    c.connect()
    threading.Thread(target=c.hang, kwargs={"seconds": 2}, daemon=True).start()
    time.sleep(0.3)  # the thread holds the connection while it waits
    pid = os.fork()
    if pid == 0:
        try:
            print("child", c.echo(n=1)[0]["n"], flush=True)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    print("parent", c.echo(n=2)[0]["n"])
"""


def test_a_child_forked_while_a_thread_waits_on_the_shared_client_calls_on_its_own_connection(peer):
    # The thread that held the connection in the parent is not in the child: the child's call does
    # not wait for it, and opens a connection of its own.
    status, out, err = run_child(FORKED_WHILE_A_THREAD_WAITS, peer, seconds=20)
    assert status == 0, f"the process did not end well ({status}): {err}"
    assert out == "child 1\nparent 2\n", err


CALL_THAT_HANGS = """
    from tavrin.kivreport.client import KivClient

    c = KivClient(port=int(sys.argv[1]), servername="127.0.0.1", ppid="1")
    c.connect()
    method = c.hang
    pathlib.Path(os.environ["KIV_STALL_MARK"]).touch()
    try:
        method()
        print("answered")
    except KeyboardInterrupt:
        print("interrupted")
    # The connection that the interrupt cut short is not used again half-read.
    print(c.echo(after=1)[0]["after"])
"""


CALL_THAT_WAITS_FOR_THE_CONNECTION = """
    import threading, time
    from tavrin.kivreport.client import KivClient

    c = KivClient(port=int(sys.argv[1]), servername="127.0.0.1", ppid="1")
    c.connect()
    threading.Thread(target=lambda: c.hang(seconds=20), daemon=True).start()
    time.sleep(0.3)  # the thread's call now holds the connection
    pathlib.Path(os.environ["KIV_STALL_MARK"]).touch()
    try:
        c.echo(waited=1)
        print("answered", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    os._exit(0)  # the thread's call still holds the connection
"""


@pytest.mark.parametrize("code,says", [(CALL_THAT_HANGS, "interrupted\n1\n"),
                                       (CALL_THAT_WAITS_FOR_THE_CONNECTION, "interrupted\n")],
                         ids=["for its answer", "for the connection that another thread holds"])
def test_ctrl_c_ends_a_call_that_waits_for_its_answer(tmp_path, peer, code, says):
    mark = tmp_path / "calling"
    proc = start(textwrap.dedent(code), [peer], mark=mark, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, text=True)
    try:
        wait_for(mark, proc)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        # The interpreter's own client ends such a call at once; a few seconds are room for a loaded host.
        out, err = proc.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        pytest.fail("the call went on waiting after the interrupt")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert out == says, err


INTERRUPTED_LOG_LINE = """
    import logging, sys, time
    from tavrin.kivreport.client import KivClient

    warnings = []
    class Interrupting(logging.Handler):
        def emit(self, record):
            if record.levelno == logging.WARNING:
                warnings.append(record.getMessage())
                raise KeyboardInterrupt("from the handler")
    logging.getLogger("tavrin.kivreport.client").addHandler(Interrupting())
    c = KivClient(port=int(sys.argv[1]), servername="127.0.0.1", ppid="1")
    try:
        c.connect()
        print("connected")
    except KeyboardInterrupt as e:
        print(repr(e), len(warnings))
"""


def test_an_interrupt_raised_by_a_log_line_of_connect_ends_the_attempts_with_its_text(free_port):
    status, out, err = run_child(INTERRUPTED_LOG_LINE, free_port, seconds=15)
    assert status == 0, f"the process did not end well ({status}): {err}"
    assert out == "KeyboardInterrupt('from the handler') 1\n", err


HANDLER_USING_THE_CLIENT = """
    import signal, sys
    from tavrin.kivreport.client import KivClient

    c = KivClient(port=int(sys.argv[1]), servername="127.0.0.1", ppid="1")
    c.connect()
    seen = []
    def report(signum, frame):
        try:
            seen.append(c.echo(alarm=1))
        except Exception as e:
            seen.append(type(e).__name__)
    signal.signal(signal.SIGALRM, report)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    print(c.hang(seconds=1), seen, c.echo(after=1)[0]["after"])
"""


def test_a_signal_handler_that_calls_on_the_waiting_connection_is_refused_and_the_wait_goes_on(peer):
    # The handler runs while its thread waits for an answer on the connection; its own call cannot
    # take that connection, and is refused as the interpreter's client refuses a request on a
    # connection that waits for an answer. The call that waited gets its answer.
    status, out, err = run_child(HANDLER_USING_THE_CLIENT, peer, seconds=20)
    assert status == 0, f"the process did not end well ({status}): {err}"
    assert out == "late ['CannotSendRequest'] 1\n", err


WAITING_AT_EXIT = """
    import sys, threading, time

    class Slow:
        def __del__(self):
            time.sleep(1)  # lets other threads try for the lock of an interpreter that is ending
    slow = Slow()  # freed as the interpreter ends
    if sys.argv[1] == "server":
        from tavrin.kivreport.kivrunner import KivRunner
        r = KivRunner(sys.argv[2], "task.log")
        threading.Thread(target=r.run_server, daemon=True).start()  # its idle tick comes every 0.5 s
    else:
        from tavrin.kivreport.client import KivClient
        c = KivClient(port=int(sys.argv[2]), servername="127.0.0.1", ppid="1")
        c.connect()
        threading.Thread(target=c.hang, kwargs={"seconds": 0.5}, daemon=True).start()
    time.sleep(0.2)
    print("ending")
"""


@pytest.mark.parametrize("waiting", ["server", "client"])
def test_a_daemon_thread_whose_wait_ends_while_the_interpreter_ends_lets_the_process_end(tmp_path, peer,
                                                                                        waiting):
    status, out, err = run_child(WAITING_AT_EXIT, waiting, tmp_path if waiting == "server" else peer, seconds=20)
    assert (status, out, err) == (0, "ending\n", "")


CALL_FROM_AN_EXIT_FUNCTION = """
    import atexit, sys

    def last_report():
        print("at exit", c.echo(n=3)[0]["n"], flush=True)
    atexit.register(last_report)  # registered before the package loads: it runs after the package's own
    from tavrin.kivreport.client import KivClient
    c = KivClient(port=int(sys.argv[1]), servername="127.0.0.1", ppid="1")
    c.connect()
"""


def test_a_call_from_an_exit_function_gets_its_answer(peer):
    # The thread that ends the interpreter waits and goes on as before: only other threads coming
    # back from a wait are stopped once the interpreter ends.
    status, out, err = run_child(CALL_FROM_AN_EXIT_FUNCTION, peer, seconds=20)
    assert (status, out, err) == (0, "at exit 3\n", "")
