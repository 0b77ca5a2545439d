"""The queries of a running run: counts, results, test summaries, rerun information and the task-log
search. In-process through KivRunner's methods (answers compared with the tree), and end to end
through a real server process with the interpreter's XML-RPC client and with KivClient."""
import datetime
import xmlrpc.client

import pytest

from tavrin.kivreport.client import KivClient
from tavrin.kivreport.testscript.teststage import MAX_STEP_DEPTH
from kivcalls import ME, SUITE, proxy, req, step

COUNTERS = ["aborted", "passed", "passx", "blocked", "skipped", "errored", "failed", "unknown", "never_ran"]
ZERO = dict.fromkeys(COUNTERS, 0)
T0 = datetime.datetime(2024, 5, 1, 8, 0, 0)


def to_jobrun(r):
    r.start_testsuite(dict(SUITE))
    r.start_jobrun(req())
    return r._kivreport.testsuite


def to_script(r, taskid="T1"):
    suite = r._kivreport.testsuite if r._kivreport.testsuite.isstarted() else to_jobrun(r)
    r.start_testscript(req(logfilepath="l", taskid=taskid))
    return suite.jobrun.testscripts[-1]


def run_testcase(r, tcid, result=None, subtests=(), **kw):
    """A test case with subtests (id -> result or None), each stopped with its result."""
    r.start_testcase(req(tcid=tcid, logfilepath="l", **kw))
    for stid, res in subtests:
        r.start_subtest(req(subtcid=stid, logfilepath="l"))
        r.stop_subtest(req(result={"value": res}) if res else req())
    r.stop_testcase(req(result={"value": result}) if result else req())


# --- counts --------------------------------------------------------------------------------------

def test_summary_answers_the_counts_of_a_script_or_the_suite_only(local):
    local.start_testsuite(dict(SUITE))
    suite = local._kivreport.testsuite
    suite.summary.failed = 4
    assert local.get_summary(req()) == dict(ZERO, failed=4)
    assert list(local.get_summary(req())) == COUNTERS
    local.start_jobrun(req())
    assert local.get_summary(req()) == ZERO  # the job run keeps no counts
    script = to_script(local)
    script.summary.passed = 2
    assert local.get_summary(req()) == dict(ZERO, passed=2)
    detail = local.get_summary_detail(req())
    assert detail == dict(ZERO, passed=2, weight=script.summary.weight) and list(detail)[-1] == "weight"
    # Any other context answers a fresh counter, not the enclosing script's counts.
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.start_testsegment(req(sectionid="sec", logfilepath="l"))
    assert local.get_summary(req()) == ZERO and local.get_summary_detail(req()) is None


def test_summary_of_a_client_without_any_context(local):
    local.register_client("h", "2", "h", "1")
    kid = {"clienthost": "h", "pid": "2"}
    assert local.get_summary(kid) == ZERO and local.get_summary_detail(kid) is None
    # A child inherits its parent's context.
    suite = to_jobrun(local)
    local.stop_jobrun(req(num_tasks=4))
    suite.summary.skipped = 1
    assert local.get_summary_detail(kid) == dict(ZERO, skipped=1, weight=0.0)


@pytest.mark.parametrize("call", ["get_summary", "get_summary_detail", "get_tc_result", "get_subtc_result"])
def test_context_queries_check_the_caller(local, call):
    ids = {"get_tc_result": {"tcid": "x"}, "get_subtc_result": {"subtcid": "x"}}.get(call, {})
    with pytest.raises(xmlrpc.client.Fault) as got:
        getattr(local, call)(dict(clienthost="h", pid="99", **ids))
    assert got.value.faultCode == 108
    with pytest.raises(Exception) as got:
        getattr(local, call)(dict(clienthost="h", pid=1, **ids))
    assert type(got.value).__name__ == "TypeMismatchError"
    if ids:
        with pytest.raises(Exception) as got:
            getattr(local, call)(req())
        assert type(got.value).__name__ == "MissingArgError"


def counts_in(summary):
    """The counters of a summary element of the tree, as a plain dictionary."""
    return {c: getattr(summary, c) for c in COUNTERS}


def test_summaries_follow_the_counts_mid_run_and_at_the_end(local):
    script = to_script(local)
    suite = local._kivreport.testsuite
    kid = {"clienthost": "h", "pid": "2"}
    local.register_client("h", "2", "h", "1")
    seen = []

    def check():
        # The script is the owner's context; the child inherits it while its own stack is empty.
        for who in (ME, kid):
            assert local.get_summary(dict(who)) == counts_in(script.summary)
        seen.append(local.get_summary(req()))

    check()
    run_testcase(local, "tc1", "passed", [("st", "failed")])
    check()
    local.start_commonsetup(req(logfilepath="l"))
    local.stop_commonsetup(req(result={"value": "blocked"}))
    run_testcase(local, "tc2", "passed")
    local.start_testcase(req(tcid="tc3", logfilepath="l"))
    local.set_result(req(result={"value": "passed"}))
    # Inside a test case the answer is a fresh counter, whatever its script counted.
    assert local.get_summary(req()) == ZERO and local.get_summary_detail(req()) is None
    local.set_result(req(result={"value": "failed"}))  # recorded again: the count moves
    local.stop_testcase(req())
    check()
    # A child left in a test case is closed by force: its result counts as errored, once.
    local.start_testcase(dict(kid, tcid="tc4", logfilepath="l"))
    local.set_result(dict(kid, result={"value": "passed"}))
    local.stop_open_contexts(ME)
    check()
    assert seen[0] == ZERO
    assert seen[-1] == dict(ZERO, passed=2, failed=2, blocked=1, errored=1)
    local.stop_testscript(req())
    local.stop_jobrun(req(num_tasks=2))
    detail = local.get_summary_detail(req())
    assert detail == dict(counts_in(suite.summary), weight=0.5) == dict(seen[-1], weight=0.5)


def test_scripts_sharing_a_task_id_each_count_their_own(local):
    to_script(local, "T")
    run_testcase(local, "a", "passed")
    run_testcase(local, "b", "never_ran")
    assert local.get_summary(req()) == dict(ZERO, passed=1, never_ran=1)
    local.stop_testscript(req())
    to_script(local, "T")
    run_testcase(local, "c", "failed")
    assert local.get_summary(req()) == dict(ZERO, failed=1)
    local.stop_testscript(req())
    local.stop_jobrun(req())
    assert local.get_summary(req()) == dict(ZERO, passed=1, failed=1, never_ran=1)
    assert local.get_results({}) == {"T": {"c": "failed"}}
    assert local.get_rerun_info({})["T"]["testcases"] == [{"name": "c", "result": "FAILED"}]


# --- results -------------------------------------------------------------------------------------

def test_results_per_script_subtests_before_their_test_case(local):
    assert local.get_results(req()) == {}
    to_script(local, "T1")
    run_testcase(local, "tc1", "Passed", [("s1", "failed"), ("s2", None)])
    run_testcase(local, "tc2")
    local.stop_testscript(req())
    to_script(local, "T2")
    answer = local.get_results({})
    assert answer == {"T1": {"tc1.s1": "failed", "tc1.s2": "", "tc1": "passed", "tc2": ""}, "T2": {}}
    assert list(answer["T1"]) == ["tc1.s1", "tc1.s2", "tc1", "tc2"]


def test_scripts_sharing_a_task_id_leave_the_later_ones_results_and_a_warning(local, tmp_path):
    to_script(local, "T")
    run_testcase(local, "first", "passed")
    local.stop_testscript(req())
    to_script(local, "other")
    local.stop_testscript(req())
    to_script(local, "T")
    run_testcase(local, "second", "failed")
    assert local.get_results(None) == {"T": {"second": "failed"}, "other": {}}
    assert list(local.get_results(None)) == ["T", "other"]
    assert "share the task id 'T'" in (tmp_path / "task.log").read_text()


def test_tc_and_subtc_results_from_inside_the_script(local):
    script = to_script(local)
    run_testcase(local, "tc1", "passed", [("st", "skipped")])
    local.start_testcase(req(tcid="tc2", logfilepath="l"))
    local.start_testsegment(req(sectionid="sec", logfilepath="l"))
    local.start_teststage(step(1))
    # From a step deep in tc2, tc1 and its subtest are found through the script.
    assert local.get_tc_result(req(tcid="tc1")) == "passed"
    assert local.get_tc_result(req(tcid="tc2")) == ""
    assert local.get_subtc_result(req(subtcid="st")) == "skipped"
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.get_tc_result(req(tcid="nope"))
    assert (got.value.faultCode, got.value.faultString) == (102, "Testcase with ID nope not found")
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.get_subtc_result(req(subtcid="tc1"))
    assert (got.value.faultCode, got.value.faultString) == (103, "Subtest with ID tc1 not found")
    assert local._find_parent_testscript(script.testcases[1].sections[0]) is script


def test_subtc_result_prefers_the_callers_own_test_case(local):
    to_script(local)
    run_testcase(local, "tc1", None, [("same", "failed")])
    local.start_testcase(req(tcid="tc2", logfilepath="l"))
    local.start_subtest(req(subtcid="same", logfilepath="l"))
    local.stop_subtest(req(result={"value": "passed"}))
    local.start_testsegment(req(sectionid="sec", logfilepath="l"))
    assert local.get_subtc_result(req(subtcid="same")) == "passed"
    local.stop_testsegment(req())
    local.stop_testcase(req())
    # From the script itself, the first test case holding that id answers.
    assert local.get_subtc_result(req(subtcid="same")) == "failed"


@pytest.mark.parametrize("where", ["none", "suite", "jobrun", "clean"])
def test_tc_result_without_a_script_above_is_not_found(local, where):
    if where != "none":
        to_jobrun(local)
    if where == "suite":
        local.stop_jobrun(req())
    if where == "clean":
        local.stop_jobrun(req())
        local.start_clean(req())
    for call, key, code in [("get_tc_result", "tcid", 102), ("get_subtc_result", "subtcid", 103)]:
        with pytest.raises(xmlrpc.client.Fault) as got:
            getattr(local, call)(req(**{key: "x"}))
        assert got.value.faultCode == code and "with ID x not found" in got.value.faultString
    with pytest.raises(xmlrpc.client.Fault) as got:
        local._find_parent_testscript(None)
    assert (got.value.faultCode, got.value.faultString) == (101, "Test script not found")


def test_testsuite_info_is_empty_whatever_is_asked(local):
    assert local.get_testsuite_info({"anything": [1, 2]}) == {}
    assert local.get_testsuite_info(None) == {}


# --- the task-log search -------------------------------------------------------------------------

def test_log_file_contains(local, tmp_path):
    log = tmp_path / "task.log"
    assert local.log_file_contains({"msg": "KivRunner logger initialized"}) is True
    assert local.log_file_contains({"msg": "kivrunner LOGGER"}) is False  # exact case
    assert local.log_file_contains({"msg": ""}) is True
    # A text that straddles the reader's chunks is still found; one past the end is not.
    with open(log, "a") as f:
        f.write("x" * (65536 * 3 - 7 - log.stat().st_size) + "<marker across chunks>")
    assert local.log_file_contains({"msg": "<marker across chunks>"}) is True
    assert local.log_file_contains({"msg": "<marker across chunks>!"}) is False
    # The log reads as text: "\r\n" and a lone "\r" are line ends.
    with open(log, "ab") as f:
        f.write(b"one\r\ntwo\rthree")
    assert local.log_file_contains({"msg": "one\ntwo\nthree"}) is True
    assert local.log_file_contains({"msg": "\r"}) is False


@pytest.mark.parametrize("kw, error", [({}, KeyError), ({"msg": 5}, TypeError), ({"msg": None}, TypeError)])
def test_log_file_contains_bad_requests(local, kw, error):
    with pytest.raises(error):
        local.log_file_contains(kw)


def test_log_file_contains_without_the_file(local, tmp_path):
    (tmp_path / "task.log").unlink()
    with pytest.raises(FileNotFoundError):
        local.log_file_contains({"msg": ""})


# --- test summaries ------------------------------------------------------------------------------

def stamp(clock, seconds):
    clock(T0 + datetime.timedelta(seconds=seconds))


def build_script(local, clock):
    """One script: a common setup with a common subsection holding nested steps, a common verify, a
    test case with two subtests and two sections started out of their time order, a common cleanup."""
    stamp(clock, 0)
    script = to_script(local, "T9")
    local.start_commonsetup(req(logfilepath="l", xref={"file": "/suite/setup.py"}))
    local.start_commonsubsegment(req(name="cs"))
    local.start_teststage(step(1))
    local.start_teststage(step(2))
    local.stop_teststage(req(result={"value": "failed"}))
    local.stop_teststage(req())
    local.stop_commonsubsegment(req(result={"value": "passed"}))
    local.stop_commonsetup(req(result={"value": "passed"}))
    local.start_commonverify(req(logfilepath="l"))
    local.stop_commonverify(req())
    local.start_testcase(req(tcid="tc1", name="Login", logfilepath="l", description="logs in",
                             xref={"file": "/t/login.py"}, extra={"module": "t.login"}))
    stamp(clock, 20)
    local.start_testsegment(req(sectionid="late", logfilepath="l"))
    local.start_teststage(step(7))
    local.stop_teststage(req())
    local.stop_testsegment(req(result={"value": "passed"}))
    stamp(clock, 10)
    local.start_testsegment(req(sectionid="early", logfilepath="l"))
    local.stop_testsegment(req())
    for stid in ("a", "b"):
        local.start_subtest(req(subtcid=stid, logfilepath="l", name=f"sub {stid}"))
        local.stop_subtest(req(result={"value": "blocked"}))
    local.stop_testcase(req(result={"value": "failed"}))
    local.start_commoncleanup(req(logfilepath="l", extra={"description": "tidy"}))
    local.stop_commoncleanup(req())
    return script


def leaf(index):
    return {"index": str(index), "name": f"s{index}", "result": "", "steps": []}


def test_summary_test_lists_common_sections_test_cases_and_subtests(local, clock):
    build_script(local, clock)
    answer = local.get_summary_test(req())
    assert list(answer) == ["order", "T9"] and answer["order"] == ["T9"]
    entries = answer["T9"]
    assert [e["name"] for e in entries] == ["commonSetup", "commonVerify", "Login", "Login.sub a", "Login.sub b",
                                            "commonCleanup"]
    setup, verify, tc, sub_a, _, cleanup = entries
    assert setup == {"uid": "commonSetup", "name": "commonSetup", "description": "", "path": "/suite/setup.py",
                     "module": "", "result": "passed",
                     "sections": [{"name": "cs", "result": "passed",
                                   "steps": [{"index": "1", "name": "s1", "result": "", "steps": [
                                       {"index": "2", "name": "s2", "result": "failed", "steps": []}]}]}]}
    assert list(setup) == ["uid", "name", "description", "path", "module", "result", "sections"]
    assert verify["sections"] == [] and verify["result"] == ""
    # Sections come by start time, not in the order they were added.
    assert tc == {"uid": "tc1", "name": "Login", "description": "logs in", "path": "/t/login.py", "module": "t.login",
                  "result": "failed",
                  "sections": [{"name": "early", "result": "", "steps": []},
                               {"name": "late", "result": "passed", "steps": [leaf(7)]}]}
    assert (sub_a["uid"], sub_a["result"], sub_a["path"], sub_a["description"]) == ("a", "blocked", "", "")
    assert cleanup["description"] == "tidy" and cleanup["uid"] == "commonCleanup"
    assert local._summary_information(local._kivreport.testsuite.jobrun.testscripts[0].testcases[0]) == tc


def test_sections_with_equal_start_times_keep_their_order(local, clock):
    stamp(clock, 5)
    to_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    for sid in ("c", "a", "b"):
        local.start_testsegment(req(sectionid=sid, logfilepath="l"))
        local.stop_testsegment(req())
    assert [s["name"] for s in local.get_summary_test({})["T1"][0]["sections"]] == ["c", "a", "b"]


def test_a_test_case_without_an_initinfo_name_keeps_its_tag_and_drops_its_subtests(local):
    script = to_script(local)
    run_testcase(local, "tc", "passed", [("st", "passed")])
    run_testcase(local, "tc2", "passed", [("st2", "passed")])
    script.testcases[0].initinfo.name = None
    entries = local.get_summary_test({})["T1"]
    assert [(e["uid"], e["name"]) for e in entries] == [("tc", "testcase"), ("tc2", "tc2"), ("st2", "tc2.st2")]


def test_summary_and_rerun_of_empty_runs_and_scripts(local):
    assert local.get_summary_test({}) == {"order": []} == local.get_rerun_info({})
    to_script(local, "T")
    assert local.get_summary_test(req()) == {"order": ["T"], "T": []}
    assert local.get_rerun_info(req()) == {"order": ["T"], "T": {"commonSetup": {}, "testcases": [],
                                                                  "commonCleanup": {}, "testscript": None}}


def test_steps_nested_to_the_cap_come_back_whole(local):
    to_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.start_testsegment(req(sectionid="sec", logfilepath="l"))
    for i in range(MAX_STEP_DEPTH):
        local.start_teststage(step(i))
    steps = local.get_summary_test({})["T1"][0]["sections"][0]["steps"]
    depth = 0
    while steps:
        assert len(steps) == 1 and steps[0]["index"] == str(depth)
        steps = steps[0]["steps"]
        depth += 1
    assert depth == MAX_STEP_DEPTH


def test_a_step_that_holds_itself_is_refused_not_followed(local):
    to_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.start_testsegment(req(sectionid="sec", logfilepath="l"))
    local.start_teststage(step(1))
    st = local._kivreport.testsuite.jobrun.testscripts[0].testcases[0].sections[0].teststages[0]
    st.teststages = [st]
    for call in ("get_summary_test", "get_rerun_info"):
        with pytest.raises(RecursionError):
            getattr(local, call)({})
    st.teststages = []  # the tree holds no cycle past the test


def test_a_step_without_a_result_fails_the_whole_request(local):
    to_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.start_testsegment(req(sectionid="sec", logfilepath="l"))
    local.start_teststage(step(1))
    local._kivreport.testsuite.jobrun.testscripts[0].testcases[0].sections[0].teststages[0].result = None
    for call in ("get_summary_test", "get_rerun_info"):
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'value'"):
            getattr(local, call)({})


# --- rerun information ---------------------------------------------------------------------------

def test_rerun_info_of_a_whole_script(local, clock):
    build_script(local, clock)
    assert local.get_rerun_info({}) == {"order": ["T9"], "T9": {
        "commonSetup": {"name": "common_setup", "result": "PASSED"},
        "testcases": [{"name": "commonVerify", "result": ""}, {"name": "Login", "result": "FAILED"}],
        "commonCleanup": {"name": "common_cleanup", "result": ""},
        "testscript": "/suite/setup.py"}}


@pytest.mark.parametrize("paths, expected", [
    (["", "", "/b.py"], "/b.py"),
    (["", "", ""], ""),
    (["/s.py", "/a.py", "/b.py"], "/s.py"),
])
def test_rerun_testscript_is_the_first_path_that_is_not_empty(local, paths, expected):
    to_script(local)
    local.start_commonsetup(req(logfilepath="l", xref={"file": paths[0]} if paths[0] else {}))
    local.stop_commonsetup(req())
    for tcid, path in zip(("a", "b"), paths[1:]):
        run_testcase(local, tcid, "passed", xref={"file": path} if path else {})
    record = local.get_rerun_info({})["T1"]
    assert record["testscript"] == expected
    assert record["testcases"] == [{"name": "a", "result": "PASSED"}, {"name": "b", "result": "PASSED"}]


def test_rerun_info_for_failed_passed_and_never_run_test_cases(local):
    to_script(local, "T")
    run_testcase(local, "ok", "passed", [("st", "failed")])
    run_testcase(local, "bad", "Failed")
    run_testcase(local, "skip", "never_ran")
    run_testcase(local, "open")
    record = local.get_rerun_info({})["T"]
    # Subtests are never listed; a result never set stays empty text.
    assert record["testcases"] == [{"name": "ok", "result": "PASSED"}, {"name": "bad", "result": "FAILED"},
                                   {"name": "skip", "result": "NEVER_RAN"}, {"name": "open", "result": ""}]


class Word(str):
    """A result word of a text class of its own."""


@pytest.mark.parametrize("how", ["stop", "element"])
def test_rerun_info_takes_a_result_of_a_text_class_as_text(local, how):
    to_script(local, "T")
    if how == "stop":
        run_testcase(local, "a", Word("passed"))
    else:
        run_testcase(local, "a")
        local._kivreport.testsuite.jobrun.testscripts[-1].testcases[-1].result.value = Word("Failed")
    assert local.get_rerun_info({})["T"]["testcases"] == [
        {"name": "a", "result": "PASSED" if how == "stop" else "FAILED"}]


def test_rerun_and_summary_of_scripts_sharing_a_task_id_describe_the_later_one(local):
    to_script(local, "T")
    run_testcase(local, "first", "passed")
    local.stop_testscript(req())
    to_script(local, "T")
    run_testcase(local, "second", "failed")
    summary, rerun = local.get_summary_test({}), local.get_rerun_info({})
    assert summary["order"] == rerun["order"] == ["T", "T"]
    assert [e["uid"] for e in summary["T"]] == ["second"]
    assert rerun["T"]["testcases"] == [{"name": "second", "result": "FAILED"}]


# --- answers keyed by task id, in-process and from a started server ------------------------------

R = "\ufffd"  # what a character that XML forbids becomes on the wire


@pytest.fixture(params=["in-process", "served"])
def door(request):
    """`door(runner)`: what the questions go through: the server object itself, or a plain peer of
    its server, started with the tree built so far (task ids that XML forbids cannot be sent)."""
    def open_door(runner):
        if request.param == "in-process":
            return runner
        runner.start_server()
        return proxy(runner)
    return open_door


@pytest.mark.parametrize("taskids, summary, shared", [
    # A script's own list replaces the order list under "order"; later ids go on at its end.
    (["order", "x"], {"order": ["tc0", "x"], "x": ["tc1"]}, None),
    (["x", "order"], {"order": ["tc1"], "x": ["tc0"]}, None),
    (["order", "y", "order", "z"], {"order": ["tc2", "z"], "y": ["tc1"], "z": ["tc3"]}, "order"),
    # Ids that differ only in characters XML forbids are one member, named as the peer reads it.
    (["a\x01", "a\x02"], {"order": ["a" + R, "a" + R], "a" + R: ["tc1"]}, "a" + R),
    (["a\x01", "b", "a" + R], {"order": ["a" + R, "b", "a" + R], "a" + R: ["tc2"], "b": ["tc1"]}, "a" + R),
])
def test_answers_keyed_by_task_id_have_one_member_per_key(local, door, taskids, summary, shared):
    for i, taskid in enumerate(taskids):
        to_script(local, taskid)
        run_testcase(local, f"tc{i}", "passed")
        local.stop_testscript(req())
    ask = door(local)
    answer = ask.get_summary_test(req())
    got = [(key, [e["uid"] if isinstance(e, dict) else e for e in items]) for key, items in answer.items()]
    assert got == list(summary.items())
    results = {}
    for i, taskid in enumerate(taskids):
        results[taskid.translate({1: R, 2: R})] = {f"tc{i}": "passed"}
    assert list(ask.get_results(req()).items()) == list(results.items())
    if "order" in taskids:
        # The rerun record of such a script would take the order list's place: the request fails.
        with pytest.raises(Exception, match="task id 'order'"):
            ask.get_rerun_info(req())
    else:
        rerun = ask.get_rerun_info(req())
        assert rerun["order"] == summary["order"] and list(rerun) == list(summary)
        assert {k: [t["name"] for t in rerun[k]["testcases"]] for k in results} == {
            k: summary[k] for k in results}
    assert ask.log_file_contains({"msg": "share the task id"}) is (shared is not None)
    if shared:
        assert ask.log_file_contains({"msg": f"share the task id '{shared}'"}) is True


@pytest.mark.parametrize("cases, results, shared", [
    # Test-case ids that differ only in characters XML forbids are one member, the later one's.
    ([("a\x01", "passed", ()), ("a\x02", "failed", ())], {"a" + R: "failed"}, "a" + R),
    ([("a\x01", "passed", ()), ("b", "passed", ()), ("a" + R, "errored", ())],
     {"a" + R: "errored", "b": "passed"}, "a" + R),
    # ... and so are subtest keys, whichever part holds the character.
    ([("t", "passed", [("s\x01", "passed"), ("s\x1f", "failed")])], {"t.s" + R: "failed", "t": "passed"},
     "t.s" + R),
    ([("t\x01", None, [("s", "passed")]), ("t\x02", "blocked", [("s", "failed")])],
     {"t" + R + ".s": "failed", "t" + R: "blocked"}, "t" + R + ".s"),
    # A test case whose id reads as another's subtest key.
    ([("a", "passed", [("b", "failed")]), ("a.b", "passed", ())], {"a.b": "passed", "a": "passed"}, "a.b"),
    ([("x", "passed", ()), ("y", "failed", ())], {"x": "passed", "y": "failed"}, None),
])
def test_results_keyed_by_test_case_id_have_one_member_per_key(local, door, cases, results, shared):
    to_script(local, "T")
    for tcid, result, subtests in cases:
        run_testcase(local, tcid, result, subtests)
    ask = door(local)
    answer = ask.get_results(req())
    assert list(answer) == ["T"]
    assert list(answer["T"].items()) == [(k, v or "") for k, v in results.items()]
    assert ask.log_file_contains({"msg": "share the result key"}) is (shared is not None)
    if shared:
        assert ask.log_file_contains({"msg": f"task id 'T' share the result key '{shared}'"}) is True


# --- end to end ----------------------------------------------------------------------------------

def test_plain_peer_queries_mid_run_and_at_the_end(server, tmp_path):
    p = proxy(server)
    p.register_client("h", "1", "none", "0")
    log = str(tmp_path / "r.log")
    open(log, "w").close()
    p.start_testsuite(dict(SUITE))
    p.start_jobrun(req())
    p.start_testscript(req(logfilepath=log, taskid="T"))
    p.start_testcase(req(tcid="tc1", logfilepath=log))
    p.start_subtest(req(subtcid="st1", logfilepath=log))
    p.stop_subtest(req(result={"value": "passed"}))
    # Mid-run: the open test case has no result yet.
    assert p.get_results(req()) == {"T": {"tc1.st1": "passed", "tc1": ""}}
    assert p.get_tc_result(req(tcid="tc1")) == "" and p.get_subtc_result(req(subtcid="st1")) == "passed"
    assert p.get_summary(req()) == ZERO and p.get_summary_detail(req()) is None
    assert [e["name"] for e in p.get_summary_test(req())["T"]] == ["tc1", "tc1.st1"]
    p.stop_testcase(req(result={"value": "failed"}))
    try:
        p.get_tc_result(req(tcid="zz"))
        fault = None
    except xmlrpc.client.Fault as f:
        fault = (f.faultCode, f.faultString)
    assert fault == (102, "Testcase with ID zz not found")
    p.set_mode({"mode": "lenient"})
    p.stop_testsegment(req())  # refused: its warning is in the task log at the next request
    assert p.log_file_contains({"msg": "INVALID_STOP_REQUEST"}) is True
    p.stop_testscript(req())
    p.stop_jobrun(req())
    assert p.get_rerun_info({}) == {"order": ["T"], "T": {"commonSetup": {}, "testcases": [
        {"name": "tc1", "result": "FAILED"}], "commonCleanup": {}, "testscript": ""}}
    assert p.get_testsuite_info({}) == {}
    assert "_summary_information" not in p.system.listMethods()


def test_plain_peer_rerun_info_and_counts_of_two_scripts(server, tmp_path):
    p = proxy(server)
    p.register_client("h", "1", "none", "0")
    log = str(tmp_path / "r.log")
    open(log, "w").close()
    p.start_testsuite(dict(SUITE))
    p.start_jobrun(req())
    for taskid, results in (("A", ["passed", "failed", None]), ("B", ["never_ran"])):
        p.start_testscript(req(logfilepath=log, taskid=taskid))
        for i, result in enumerate(results):
            p.start_testcase(req(tcid=f"{taskid}{i}", logfilepath=log, xref={"file": f"/{taskid}.py"}))
            p.stop_testcase(req(result={"value": result}) if result else req())
        p.stop_testscript(req())
    p.stop_jobrun(req())
    assert p.get_summary(req()) == dict(ZERO, passed=1, failed=1, never_ran=1)
    rerun = p.get_rerun_info({})
    assert rerun["order"] == ["A", "B"]
    assert rerun["A"]["testcases"] == [{"name": "A0", "result": "PASSED"}, {"name": "A1", "result": "FAILED"},
                                       {"name": "A2", "result": ""}]
    assert rerun["A"]["testscript"] == "/A.py" and rerun["B"]["testscript"] == "/B.py"
    assert rerun["B"]["testcases"] == [{"name": "B0", "result": "NEVER_RAN"}]


def test_large_counts_travel_as_i8(runner, tmp_path):
    # The tree is built in-process and the server forked with it.
    runner.register_client("h", "1", "none", "0")
    runner.start_testsuite(dict(SUITE))
    runner._kivreport.testsuite.summary.passed = 2 ** 40
    runner.start_server()
    p = proxy(runner)
    assert p.get_summary(req())["passed"] == 2 ** 40
    body = xmlrpc.client.dumps(({"clienthost": "h", "pid": "1"},), "get_summary")
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", runner.port)
    conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
    assert b"<i8>1099511627776</i8>" in conn.getresponse().read()
    conn.close()


def test_kivclient_asks_for_results_and_summaries(server, tmp_path):
    log = str(tmp_path / "k.log")
    open(log, "w").close()
    c = KivClient(port=server.port, servername="127.0.0.1", ppid="1")
    c.connect()
    c.start_testsuite(name="job1", submitter="s", user="u", archivefile="a")
    c.start_jobrun()
    c.start_testscript(logfilepath=log, taskid="K")
    c.start_commonsetup(logfilepath=log)
    c.stop_commonsetup(result={"value": "passed"})
    c.start_testcase(tcid="tc", logfilepath=log)
    assert c.get_summary() == ZERO
    c.stop_testcase(result={"value": "errored"})
    assert c.get_results() == {"K": {"tc": "errored"}}
    assert c.get_tc_result(tcid="tc") == "errored"
    with pytest.raises(xmlrpc.client.Fault) as got:
        c.get_subtc_result(subtcid="none")
    assert got.value.faultCode == 103
    assert c.get_rerun_info()["K"]["commonSetup"] == {"name": "common_setup", "result": "PASSED"}
    assert c.log_file_contains(msg="KivRunner logger initialized") is True
