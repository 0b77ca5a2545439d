"""What tests send to a report server and read back from it: the one registered caller `ME` and its
requests, a plain XML-RPC peer of a started server object, and the server's task log."""
import xmlrpc.client

# The module of the argument errors, as a fault text or an exception's class names it.
ERR = "tavrin.kivreport.exceptions.argument_errors"
# The client that the `local` fixture registers; every request below is sent as this client.
ME = {"clienthost": "h", "pid": "1"}
# The keys that start_testsuite requires.
SUITE = dict(ME, name="job1", submitter="sub", user="usr", archivefile="a.zip")


def req(who=ME, **kw):
    """A request of `who` (by default `ME`) carrying the keys `kw`."""
    return dict(who, **kw)


def step(i, logfilepath="l", **kw):
    """A start_teststage request for step `i`, named "s<i>"."""
    return req(id=str(i), index=str(i), logfilepath=logfilepath, name=f"s{i}", continue_=True, **kw)


def assign(element, **fields):
    """Sets fields of an element directly, as no request can."""
    for k, v in fields.items():
        setattr(element, k, v)


def proxy(runner):
    """The interpreter's XML-RPC client for the started server of `runner`."""
    return xmlrpc.client.ServerProxy(f"http://127.0.0.1:{runner.port}/RPC2", allow_none=True)


def task_log(runner):
    """What the server object has written to its task log so far."""
    with open(runner._logfile, encoding="utf-8") as f:
        return f.read()
