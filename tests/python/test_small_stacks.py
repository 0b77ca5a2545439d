"""Every native walk, at the deepest nesting it accepts, in threads whose stacks are 32 KiB (the
smallest that the interpreter accepts), 64, 128 and 256 KiB: each gives its result or RecursionError,
never a crash. Each walk runs in a child process (small_stack_walks.py), so that a walk that
overflows a stack fails its test with the signal instead of taking the test run down. Run under the
sanitized modules as well, whose frames are larger."""
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
import xmlrpc.client

import pytest

import small_stack_walks

SIZES = [32, 64, 128, 256]
# Large enough for every walk at its deepest: there each gives its result, so that a walk that
# refuses what it should take, or answers wrongly, fails too.
ROOMY = 16384
HERE = os.path.dirname(os.path.abspath(__file__))


def run_child(args, timeout=120):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=timeout, cwd=HERE)


def crash_text(out, stdout=None, stderr=None):
    sig = -out.returncode
    name = signal.Signals(sig).name if 0 < sig < signal.NSIG else f"exit status {out.returncode}"
    stdout, stderr = (out.stdout, out.stderr) if stdout is None else (stdout, stderr)
    return f"crashed ({name}) after:\n{stdout}\n{stderr[-3000:]}"


@pytest.mark.parametrize("walk", small_stack_walks.WALKS)
def test_a_walk_gives_its_result_or_recursion_error_in_any_thread(walk):
    out = run_child(["small_stack_walks.py", walk, *map(str, SIZES), str(ROOMY)])
    assert out.returncode == 0, crash_text(out)
    results = dict(line.split(" ", 1) for line in out.stdout.splitlines() if not line.endswith(" ..."))
    assert results.pop(str(ROOMY)) == "ok", out.stdout
    assert set(results) == {str(k) for k in SIZES}, out.stdout
    assert set(results.values()) <= {"ok", "RecursionError"}, out.stdout


# The server's codec (a request parsed, an answer written) runs in the thread that serves: here a
# thread with a small stack of a child that serves in-process, asked by a plain XML-RPC client in
# another process. Serving keeps the interpreter's lock, so the child's own threads cannot ask.
_SERVE_IN_A_THREAD = textwrap.dedent("""
    import logging, sys, threading
    import small_stack_walks as w
    r = w.runner()
    w.testcase(r).result.value = w.nested_list(w.VALUE_DEPTH, 1)
    r._port = int(sys.argv[2])
    logging.disable(logging.CRITICAL)
    threading.stack_size(int(sys.argv[1]) * 1024)
    t = threading.Thread(target=r.run_server)
    t.start()
    t.join()
""")


def _request_nested(n):
    """A request whose one parameter is `n` arrays deep."""
    value = "<value><int>1</int></value>"
    for _ in range(n):
        value = f"<value><array><data>{value}</data></array></value>"
    return (f"<?xml version='1.0'?><methodCall><methodName>get_stack_size</methodName><params><param>{value}"
            "</param></params></methodCall>")


def _post(port, body):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        data = body.encode()
        s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(data) + data)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    return got


@pytest.mark.parametrize("kib", [*SIZES, ROOMY])
def test_the_server_codec_in_a_thread_of_a_small_stack(tmp_path, free_port, kib):
    # In a roomy stack nothing may be refused: the server serves and answers the deepest value whole.
    roomy = kib == ROOMY
    server = subprocess.Popen([sys.executable, "-c", _SERVE_IN_A_THREAD, str(kib), str(free_port)], cwd=HERE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{free_port}/RPC2")
        for _ in range(400):
            try:
                proxy.test_connection()
                break
            except OSError:
                if server.poll() is not None:
                    # Serving refused at once is the RecursionError of a stack too small for it.
                    stdout, stderr = server.communicate()
                    assert not roomy and server.returncode == 0 and "RecursionError" in stderr, \
                        crash_text(server, stdout, stderr)
                    return
                time.sleep(0.05)
        # Nested as deep as the parser takes (64 elements), and past it.
        for depth, refused in ((19, False), (20, True), (40, True)):
            reply = _post(free_port, _request_nested(depth))
            assert reply.startswith(b"HTTP/1.1 200") and (b"nesting too deep" in reply) == refused, reply
        # An answer as deep as a field holds.
        sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))
        try:
            answer = proxy.get_tc_result(dict(small_stack_walks.ME, tcid="tc"))
            assert answer == small_stack_walks.nested_list(small_stack_walks.VALUE_DEPTH, 1)
        except xmlrpc.client.Fault as e:
            assert not roomy and "RecursionError" in e.faultString, e.faultString
        assert server.poll() is None, crash_text(server, *server.communicate())
    finally:
        server.kill()
        server.wait()
