"""Calls of KivRunner and KivClient as a type checker sees them through the committed stubs; never run.

test_stubs.py runs mypy over this file with unused `type: ignore` comments reported: a correct call
must give no error, and each wrong call must give exactly the error named in its comment. It runs
basedpyright over it too: there each wrong call must give an error on its line (the comment's mypy code
names none of basedpyright's) and a correct call none.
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
    # Every key a correct call needs is declared, the caller's identity included where the call
    # does not read it (every client sends it).
    r.start_teststage({"id": "1", "index": "1", "logfilepath": "l", "name": "s", "continue_": True, "pid": "1",
                       "clienthost": "h"})
    r.stop_teststage({"pid": "1", "clienthost": "h", "result": {"value": "passed"}})
    r.stop_testcase({"pid": "1", "clienthost": "h", "result": {"value": "passed"}})
    r.set_max({"errors": 3, "pid": "1", "clienthost": "h"})
    r.set_max({"jobs": 2})
    r.set_result({"pid": "1", "clienthost": "h", "result": {"value": "failed"}})
    r.set_summary({"pid": "1", "clienthost": "h", "passed": 2, "failed": "1"})
    # Calls that hand their keys on take any keys.
    r.set_initinfo({"pid": "1", "clienthost": "h", "build": "b", "number": 3})
    r.set_runinfo({"pid": "1", "clienthost": "h", "anything": ["a"]})
    # Answers are typed as they are.
    passed: int = r.get_summary({"pid": "1", "clienthost": "h"})["passed"]
    upper: str = r.get_tc_result({"tcid": "t1", "pid": "1", "clienthost": "h"}).upper()
    for taskid, results in r.get_results({}).items():
        for key, value in results.items():
            shown: str = taskid + key + value.upper()
    detail = r.get_summary_detail({"pid": "1", "clienthost": "h"})
    weight = detail["weight"] if detail is not None else 0
    order: list[str] = r.get_summary_test({})["order"]
    rerun = r.get_rerun_info({})["order"]
    # Every key that a handler reads is declared, and those it cannot do without are required.
    r.start_setuphandler({"name": "h", "pid": "1", "clienthost": "h"})
    r.start_postrunhandler({"name": "h", "logfilepath": "l", "pid": "1", "clienthost": "h"})
    r.start_posttestcasehandler({"name": "h", "logfilepath": "l", "pid": "1", "clienthost": "h"})
    found: bool = r.log_file_contains({"msg": "text"})
    for stop in (r.stop_setuphandler, r.stop_posttestcasehandler, r.stop_testoutcomehandler):
        stop({"pid": "1", "clienthost": "h"})
    r.stop_jobrun({"pid": "1", "clienthost": "h", "num_tasks": "4"})
    # Traced methods are called as the methods they wrap.
    r.run_server()
    r.terminate_server()

    r.start_testcase({"tcid": "t1", "pid": "1", "clienthost": "h"})  # type: ignore[typeddict-item]
    r.start_testcase({"tcid": 1, "logfilepath": "l", "pid": "1", "clienthost": "h"})  # type: ignore[typeddict-item]
    r.start_testcase(tcid="t1", logfilepath="l")  # type: ignore[call-arg]
    r.register_client("h", "2")  # type: ignore[call-arg]
    wrong: str = r.get_stack_size({})  # type: ignore[assignment]
    r.start_tescase({})  # type: ignore[attr-defined]
    r.start_teststage({"id": "1", "index": "1", "logfilepath": "l", "name": "s", "continue_": True})  # type: ignore[typeddict-item]
    r.set_result({"pid": "1", "clienthost": "h"})  # type: ignore[typeddict-item]
    r.start_testcase({"tcid": None, "logfilepath": "l", "pid": "1", "clienthost": "h"})  # type: ignore[typeddict-item]
    r.set_max({"errors": 3, "pid": 1})  # type: ignore[typeddict-item]
    r.set_summary({"pid": "1", "clienthost": "h", "passed": 2.5})  # type: ignore[typeddict-item]
    # A key that no row declares is a type error, as the request types' docstrings say.
    r.set_max({"errors": 3, "other": 1})  # type: ignore[typeddict-unknown-key]
    r.get_summary({"pid": "1", "clienthost": "h"})["passed"].upper()  # type: ignore[attr-defined]
    not_text: int = r.get_tc_result({"tcid": "t1", "pid": "1", "clienthost": "h"})  # type: ignore[assignment]
    r.start_setuphandler({"pid": "1", "clienthost": "h"})  # type: ignore[typeddict-item]
    r.start_postrunhandler({"name": "h", "pid": "1", "clienthost": "h"})  # type: ignore[typeddict-item]
    r.start_posttestcasehandler({"logfilepath": "l", "pid": "1", "clienthost": "h"})  # type: ignore[typeddict-item]
    r.start_posttestcasehandler({"name": "h", "logfilepath": "l", "pid": "1"})  # type: ignore[typeddict-item]
    r.log_file_contains({})  # type: ignore[typeddict-item]
    r.stop_setuphandler({"pid": "1"})  # type: ignore[typeddict-item]
    r.stop_posttestcasehandler({"pid": "1"})  # type: ignore[typeddict-item]
    r.stop_testoutcomehandler({"pid": "1"})  # type: ignore[typeddict-item]
    r.run_server(1)  # type: ignore[call-arg]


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
    passed: int = c.get_summary()["passed"]
    upper: str = c.get_tc_result(tcid="t1").upper()
    sub: str = c.get_subtc_result(subtcid="s1").lower()
    for taskid in c.get_results():
        for key in c.get_results()[taskid]:
            shown: str = taskid + key
    c.stop_testcase(result={"value": "passed"})
    c.set_result(result={"value": "passed"})
    c.set_max(errors=3, jobs=4)
    c.start_setuphandler(name="h")
    c.start_postrunhandler(name="h", logfilepath="l")
    c.start_posttestcasehandler(name="h", logfilepath="l")
    seen: bool = c.log_file_contains(msg="text")
    c.stop_jobrun(num_tasks=4)
    again: KivClient = KivClient.create_from_cli()
    again.start_jobrun()

    c.start_testcase(logfilepath="l")  # type: ignore[call-arg]
    c.start_testcase(tcid=1, logfilepath="l")  # type: ignore[arg-type]
    c.start_testcase("t1", logfilepath="l")  # type: ignore[call-arg]
    wrong: str = c.get_stack_size()  # type: ignore[assignment]
    c.start_tescase(tcid="t1")  # type: ignore[operator]
    c.start_testcase(tcid=None, logfilepath="l")  # type: ignore[arg-type]
    c.set_result()  # type: ignore[call-arg]
    c.get_summary()["passed"].upper()  # type: ignore[attr-defined]
    c.start_setuphandler()  # type: ignore[call-arg]
    c.start_posttestcasehandler(name="h")  # type: ignore[call-arg]
    c.log_file_contains()  # type: ignore[call-arg]
    c.stop_jobrun(num_tasks=4.5)  # type: ignore[arg-type]
    # Rows whose values are their own are not sent through the client's request mapping.
    c.stop_client("h", "2")  # type: ignore[operator]
    c.register_client("h", "2", "h", "1")  # type: ignore[operator]


paths: tuple[str, ...] = RequestHandler.rpc_paths
