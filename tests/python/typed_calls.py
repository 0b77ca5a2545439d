"""Calls of KivRunner and KivClient as a type checker sees them through the committed stubs; never run.

test_typing.py runs mypy over this file with unused `type: ignore` comments reported: a correct call
must give no error, and each wrong call must give exactly the error named in its comment.
"""
from tavrin.kivreport.client import KivClient
from tavrin.kivreport.kivrunner import KivRunner, RequestHandler

ME = {"pid": "1", "clienthost": "h"}


def runner_calls(r: KivRunner) -> None:
    r.start_testsuite({"name": "s", "submitter": "me", "user": "me", "archivefile": "a.zip", "pid": "1",
                       "clienthost": "h"})
    r.start_testcase({"tcid": "t1", "logfilepath": "l", "pid": "1", "clienthost": "h", "variance": "v"})
    r.stop_testcase({"pid": "1", "clienthost": "h"})
    size: int = r.get_stack_size({})
    alive: bool = r.test_connection()
    r.register_client("h", "2", "h", "1")
    r.stop_client("h", "2")
    details: str = r.generate_resultsdetails(None)

    r.start_testcase({"tcid": "t1", "pid": "1", "clienthost": "h"})  # type: ignore[typeddict-item]
    r.start_testcase({"tcid": 1, "logfilepath": "l", "pid": "1", "clienthost": "h"})  # type: ignore[typeddict-item]
    r.start_testcase(tcid="t1", logfilepath="l")  # type: ignore[call-arg]
    r.register_client("h", "2")  # type: ignore[call-arg]
    wrong: str = r.get_stack_size({})  # type: ignore[assignment]
    r.start_tescase({})  # type: ignore[attr-defined]


def client_calls(c: KivClient) -> None:
    c.connect()
    c.start_testsuite(name="s", submitter="me", user="me", archivefile="a.zip")
    c.start_testcase(tcid="t1", logfilepath="l", variance="v", anything="unchecked keys travel too")
    c.stop_testcase()
    c.set_initinfo(build="b", number=3)
    size: int = c.get_stack_size()
    alive: bool = c.test_connection()
    c.print_client_tree()
    counts: object = c.get_summary()
    again: KivClient = KivClient.create_from_cli()
    again.start_jobrun()

    c.start_testcase(logfilepath="l")  # type: ignore[call-arg]
    c.start_testcase(tcid=1, logfilepath="l")  # type: ignore[arg-type]
    c.start_testcase("t1", logfilepath="l")  # type: ignore[call-arg]
    wrong: str = c.get_stack_size()  # type: ignore[assignment]
    c.start_tescase(tcid="t1")  # type: ignore[operator]
    # Rows whose values are their own are not sent through the client's request mapping.
    c.stop_client("h", "2")  # type: ignore[operator]
    c.register_client("h", "2", "h", "1")  # type: ignore[operator]


paths: tuple[str, ...] = RequestHandler.rpc_paths
