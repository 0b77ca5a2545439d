"""Run-wide switches and limits land in the parameter records of the suite that the report root holds;
sent to a running server, each is served and traced in the task log before its reply."""
import xmlrpc.client

import pytest

from tavrin.kivreport.exceptions.argument_errors import TypeMismatchError

SWITCHES = [
    ("enable_rerun", "rerun", True), ("disable_rerun", "rerun", False),
    ("enable_uniquetid", "uniquetid", True), ("disable_uniquetid", "uniquetid", False),
    ("enable_sort", "report.sort", True), ("disable_sort", "report.sort", False),
    ("enable_outofrange", "report.outofrange", True), ("disable_outofrange", "report.outofrange", False),
    ("enable_uniquesuites", "report.uniquesuites", True), ("disable_uniquesuites", "report.uniquesuites", False),
    ("enable_alignment", "report.errwatch.alignment", True),
    ("disable_alignment", "report.errwatch.alignment", False),
    ("enable_traceback", "report.errwatch.traceback", True),
    ("disable_traceback", "report.errwatch.traceback", False),
    ("disable_count_common_result_summary", "report.count_common_result_summary", False),
]


def read(params, path):
    obj = params
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("request_name, path, value", SWITCHES)
def test_switch_sets_only_its_field(runner, request_name, path, value):
    params = runner._kivreport.testsuite.initinfo.params
    before = {p: read(params, p) for _, p, _ in SWITCHES}
    # Start from the opposite value so the request visibly changes its field.
    obj, field = (read(params, path.rsplit(".", 1)[0]) if "." in path else params), path.rsplit(".", 1)[-1]
    setattr(obj, field, not value)
    assert getattr(runner, request_name)({"ignored": 1}) is None
    assert read(params, path) is value
    for other, old in before.items():
        if other != path:
            assert read(params, other) == old


def test_records_start_unset_and_limits_have_defaults(runner):
    params = runner._kivreport.testsuite.initinfo.params
    assert (params.report.errwatch.alignment, params.report.errwatch.traceback) == (None, None)
    assert (params.max.errors, params.max.jobs) == (10, -1)


def test_counting_of_common_results_starts_on_and_its_one_request_turns_it_off(runner):
    # The only request for this switch disables it, so a new suite must start with it on.
    from tavrin.kivreport.testsuite import TestSuite
    assert TestSuite().initinfo.params.report.count_common_result_summary is True
    report = runner._kivreport.testsuite.initinfo.params.report
    assert report.count_common_result_summary is True
    runner.disable_count_common_result_summary({})
    assert report.count_common_result_summary is False


def test_set_max(runner):
    params = runner._kivreport.testsuite.initinfo.params
    runner.set_max({"errors": 3, "clienthost": "h", "pid": "1"})
    assert (params.max.errors, params.max.jobs) == (3, -1)
    runner.set_max({"jobs": 2**40, "clienthost": "h", "pid": "1"})
    assert (params.max.errors, params.max.jobs) == (3, 2**40)
    with pytest.raises(TypeMismatchError):
        runner.set_max({"errors": "7", "clienthost": "h", "pid": "1"})
    assert params.max.errors == 3


@pytest.mark.parametrize("request_values, expect", [
    ({}, (10, -1)),                                   # neither key: nothing changes
    ({"errors": 0}, (0, -1)),                         # only errors: jobs kept
    ({"jobs": -7, "errors": -1}, (-1, -7)),           # no range check
    ({"errors": True}, (True, -1)),                   # a boolean passes the integer check, stored as sent
    ({"errors": None, "jobs": 4}, (None, 4)),         # nil passes the check and is stored
])
def test_set_max_stores_what_it_is_sent(runner, request_values, expect):
    params = runner._kivreport.testsuite.initinfo.params
    assert runner.set_max(dict(request_values, clienthost="h", pid="1", other="ignored")) is None
    assert (params.max.errors, params.max.jobs) == expect
    assert type(params.max.errors) is type(expect[0])


def test_switches_and_limits_sent_to_a_running_server_are_traced_before_the_reply(server):
    # The server process holds its own report tree; what shows outside is that each request is served
    # (nil back, no fault) and its trace is in the task log as soon as the call returns: the server
    # flushes the log before each reply instead of leaving the lines in a buffer.
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.port}/RPC2", allow_none=True)
    requests = [name for name, _, _ in SWITCHES] + ["set_max"]
    for n, name in enumerate(requests):
        kwargs = {"errors": n, "jobs": -n} if name == "set_max" else {"call": n}
        assert getattr(p, name)(dict(kwargs, clienthost="h", pid="1")) is None
        with open(server._logfile) as f:
            tail = [line.split(": ", 3)[-1] for line in f.read().splitlines()[-4:]]
        assert tail == [f"############### Entering {name} ###############",
                        f"Arguments are: ({server!r}, {dict(kwargs, clienthost='h', pid='1')!r}), {{}}",
                        "Returning None",
                        f"############### Exiting {name}  ###############"], name


def test_switch_help_names_the_field(server):
    import xmlrpc.client
    proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.port}", allow_none=True)
    assert proxy.system.methodHelp("enable_sort") == "Sets initinfo.params.report.sort of the suite to true."
    assert proxy.system.methodHelp("disable_rerun") == "Sets initinfo.params.rerun of the suite to false."
