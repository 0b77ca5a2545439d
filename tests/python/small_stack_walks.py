"""The native walks, each at the deepest nesting that it accepts, run in threads with small stacks.

Run as a program: `small_stack_walks.py WALK KIB...` builds what walk WALK needs in the main thread,
then runs the walk once in a new thread of each stack size given (in KiB), and prints one line per
run, `KIB ok` or `KIB <error class>`. A walk that overflows its thread's stack takes the process down
with a signal; `test_small_stacks.py` runs each walk in a process of its own for that reason."""
import copy
import datetime
import logging
import os
import pickle
import socketserver
import sys
import tempfile
import threading
import xml.etree.ElementTree as ET
import xmlrpc.client
import xmlrpc.server

# The caps that the walks enforce: lists and dictionaries of a value (fields, requests, the wire),
# elements nested in elements, and what the client reads of an answer.
VALUE_DEPTH = 1000  # kMaxConvertDepth
ELEMENT_DEPTH = 1000  # kMaxElementDepth
ANSWER_DEPTH = 339  # 1024 XML levels of an answer: three per array, three around the value

ME = {"clienthost": "h", "pid": "1"}


def req(**kw):
    return dict(ME, **kw)


def nested_list(n, leaf=None):
    x = [] if leaf is None else [leaf]
    for _ in range(n - 1):
        x = [x]
    return x


def nested_dict(n, leaf="s3cr3t"):
    x = {"password": leaf}
    for _ in range(n - 1):
        x = {"k": x}
    return x


def nested_tuple(n):
    x = ()
    for _ in range(n - 1):
        x = (x,)
    return x


def element(**fields):
    from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
    e = KivReportElement()
    for k, v in fields.items():
        setattr(e, k, v)
    return e


def runner():
    """A server object used in-process, in a folder of its own, with `ME` registered and a test case
    `tc` open under a test script of a suite."""
    from tavrin.kivreport.kivrunner import KivRunner
    d = tempfile.mkdtemp()
    os.chdir(d)
    open("l", "w").close()
    r = KivRunner(d, "task.log")
    r.register_client("h", "1", "none", "0")
    r.start_testsuite(req(name="job1", submitter="sub", user="usr", archivefile="a.zip"))
    r.start_jobrun(req())
    r.start_testscript(req(logfilepath="l", taskid="t"))
    r.start_testcase(req(tcid="tc", logfilepath="l"))
    return r


def testcase(r):
    return r._kivreport.testsuite.jobrun.testscripts[0].testcases[0]


# --- the walks: each builds what it walks and answers the walk, a callable that returns True when
# its result is right (it may raise RecursionError instead), or returns what a check (the `checked`
# form) compares in the main thread: the interpreter's own walks of plain nested values (`==` of lists)
# need a larger stack than the smallest.


def checked(walk, check):
    walk.check = check
    return walk

def levels(x, step):
    """How many times `step` goes down from `x` before it answers None, and what it stops at."""
    n = 0
    while (inner := step(x)) is not None:
        n, x = n + 1, inner
    return n, x


def field_from_python():
    d, e = nested_dict(VALUE_DEPTH), element()

    def walk():
        e.x = d
        return e.x
    # Checked in the roomy main thread: the whole value, its leaf included, reached the field.
    return checked(walk, lambda got: levels(got, lambda x: x.get("k")) == (VALUE_DEPTH - 1, {"password": "s3cr3t"}))


def tuple_kept_as_value():
    t, e = nested_tuple(VALUE_DEPTH), element()

    def walk():
        e.x = t
        return e.x
    return checked(walk, lambda got: levels(got, lambda x: x[0] if type(x) is tuple and x else None)
                   == (VALUE_DEPTH - 1, ()))


def field_to_python():
    e = element(x=nested_tuple(VALUE_DEPTH))
    return checked(lambda: e.x, lambda got: got == nested_tuple(VALUE_DEPTH))


def value_repr():
    e = element(x=nested_list(VALUE_DEPTH, "leaf"))
    expected = repr(nested_list(VALUE_DEPTH, "leaf"))
    return lambda: repr(e.x) == expected and str(e.x) == expected


def view_equal():
    a, b = element(x=nested_list(VALUE_DEPTH)), element(x=nested_list(VALUE_DEPTH))
    return lambda: a.x == b.x and not a.x != b.x


def view_less():
    a, b = element(x=nested_list(VALUE_DEPTH, 1)), element(x=nested_list(VALUE_DEPTH, 2))
    return lambda: a.x < b.x and b.x > a.x


def view_membership():
    a, b = element(x=[nested_list(VALUE_DEPTH - 1)]), element(x=nested_list(VALUE_DEPTH - 1))
    return lambda: a.x.index(b.x) == 0 and b.x in a.x and a.x.count(b.x) == 1


def dict_view_equal():
    a, b = element(x=nested_dict(VALUE_DEPTH)), element(x=nested_dict(VALUE_DEPTH))
    return lambda: a.x == b.x and not a.x != b.x


def view_pickle():
    e = element(x=nested_list(VALUE_DEPTH))
    return checked(lambda: pickle.loads(pickle.dumps(e.x)), lambda got: got == nested_list(VALUE_DEPTH))


def view_deepcopy():
    e = element(x=nested_list(VALUE_DEPTH))
    return checked(lambda: (copy.deepcopy(e.x), copy.copy(e.x)),
                   lambda got: got[0] == nested_list(VALUE_DEPTH) and got[1] == [nested_list(VALUE_DEPTH - 1)])


def xml_of_a_deep_value():
    from tavrin.kivreport import _package
    from tavrin.kivreport.testscript.result import Result
    r = Result()
    r.value = nested_list(VALUE_DEPTH, "leaf")
    text = repr(nested_list(VALUE_DEPTH, "leaf"))

    def walk():
        holder = ET.Element("holder")
        r.generate_dom(holder)
        return text in _package._pretty_xml(r) and text in _package._compact_xml(r) and len(holder) == 1
    return walk


def xml_of_a_deep_chain():
    from tavrin.kivreport import _package
    chain = [element()]
    for _ in range(ELEMENT_DEPTH - 1):
        chain[-1].child = element()
        chain.append(chain[-1].child)
    for e in chain[:-1]:
        e.children = ["child"]  # written as a child, as a class that names it in `children`
    top = chain[0]

    def walk():
        holder = ET.Element("holder")
        top.generate_dom(holder)
        written = [_package._pretty_xml(top), _package._compact_xml(top)]
        return all(text.count("<notag") == ELEMENT_DEPTH for text in written) and len(holder) == 1
    return walk


def request_and_trace():
    # The request converts, is copied to be compared after the call, is traced (its hidden values
    # found on the way), and what the call changed in it is written back.
    r = runner()
    logging.getLogger("tavrin.kivreport").setLevel(logging.DEBUG)
    value = nested_dict(VALUE_DEPTH - 1)

    def walk():
        answer = r.get_tc_result(req(tcid="tc", extra=value))
        with open(r._logfile, encoding="utf-8") as f:
            log = f.read()
        return answer == "" and "'password': ***" in log and "s3cr3t" not in log
    return walk


def in_process_answer():
    r = runner()
    testcase(r).result.value = nested_list(VALUE_DEPTH)
    return checked(lambda: r.get_tc_result(req(tcid="tc")), lambda got: got == nested_list(VALUE_DEPTH))


def log_it_trace():
    from tavrin.kivreport.toplevel.decorators import log_it
    value = nested_dict(VALUE_DEPTH)
    return lambda: log_it(lambda d: "called")(value) == "called"


def log_view():
    # The template is one that keeps what it is rendered with: the interpreter's parser, which
    # compiles a real one at each page, needs a larger stack than the smallest.
    import jinja2
    from logview_page import capturing_environment
    from tavrin.kivreport.logview import logviewbuilder
    seen = []
    jinja2.Environment = capturing_environment(seen)
    r = runner()
    suite = r._kivreport.testsuite
    # The classes of the page's elements loaded first: the interpreter's parser needs a larger stack.
    logviewbuilder.generate_html(suite)
    tc = testcase(r)
    tc.runtime = nested_list(VALUE_DEPTH, "leaf")
    tc.result.value = nested_dict(VALUE_DEPTH)

    def check(page):
        (shown,) = seen[-1]["testscripts"][0]["testcases"]
        return page == "page" and shown["runtime"] == nested_list(VALUE_DEPTH, "leaf") and \
            shown["result"] == nested_dict(VALUE_DEPTH)
    return checked(lambda: logviewbuilder.generate_html(suite), check)


def depth(x):
    n = 0
    while isinstance(x, list):
        n, x = n + 1, x[0]
    return n


class _Answers:
    """A plain XML-RPC server in a thread of its own (with the default stack) that answers the
    client's registration and ping, a nesting of `deep(n)` lists, and `echo` with its argument."""

    def __init__(self):
        class Server(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
            daemon_threads = True
        self.server = Server(("127.0.0.1", 0), logRequests=False, allow_none=True)
        self.server.register_function(lambda *a: True, "register_client")
        self.server.register_function(lambda: True, "test_connection")
        self.server.register_function(lambda kw: nested_list(kw["n"], 1), "deep")
        self.server.register_function(lambda kw: depth(kw["x"]), "depth")
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port = self.server.server_address[1]

    def client(self):
        from tavrin.kivreport.client import KivClient
        c = KivClient(port=self.port, servername="127.0.0.1", ppid="1")
        c.connect()
        return c


def client_answer():
    c = _Answers().client()
    return checked(lambda: c.deep(n=ANSWER_DEPTH), lambda got: got == nested_list(ANSWER_DEPTH, 1))


def client_request():
    c = _Answers().client()
    value = nested_list(VALUE_DEPTH - 1, 1)  # within the keyword dictionary
    return lambda: c.depth(x=value) == VALUE_DEPTH - 1


def deep_value_freed():
    box = [element(x=nested_list(VALUE_DEPTH)), element(x=nested_dict(VALUE_DEPTH))]
    return lambda: box.clear() is None


def client_chain_freed():
    from tavrin.kivreport.kivrunner import KivRunner
    r = KivRunner(tempfile.mkdtemp(), "task.log")
    r.register_client("h", "0", "none", "0")
    for i in range(1, 3000):
        r.register_client("h", str(i), "h", str(i - 1))
    box = [r]
    del r
    return lambda: box.clear() is None


def element_chain_freed():
    chain = [element()]
    for _ in range(20000):
        chain[-1].child = element()
        chain.append(chain[-1].child)
    box = [chain[0]]
    del chain
    return lambda: box.clear() is None


WALKS = {f.__name__: f for f in [
    field_from_python, tuple_kept_as_value, field_to_python, value_repr, view_equal, view_less, view_membership,
    dict_view_equal, view_pickle, view_deepcopy, xml_of_a_deep_value, xml_of_a_deep_chain, request_and_trace,
    in_process_answer, log_it_trace, log_view, client_answer, client_request, deep_value_freed, client_chain_freed,
    element_chain_freed]}


def main(name, sizes):
    # Python code walks nested values too (the interpreter's copy, pickle and XML-RPC modules):
    # without its own limit, only the native stack bounds a walk here.
    sys.setrecursionlimit(100000)
    for kib in sizes:
        walk = WALKS[name]()  # built anew for each run: a teardown walk frees what it was given
        outcome = []

        def run():
            try:
                outcome.append((True, walk()))
            except RecursionError:
                outcome.append((False, "RecursionError"))
            except Exception as e:
                outcome.append((False, f"{type(e).__name__}: {e}"))

        t = threading.Thread(target=run)
        print(f"{kib} ...", flush=True)
        threading.stack_size(kib * 1024)  # taken when the thread starts
        try:
            t.start()
        finally:
            threading.stack_size(0)
        t.join()
        answered, got = outcome[0]
        if answered:
            got = "ok" if getattr(walk, "check", bool)(got) else "wrong result"
        print(f"{kib} {got}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1], [int(k) for k in sys.argv[2:]])
