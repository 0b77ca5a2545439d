"""Start and stop requests of the section lifecycle: in-process through KivRunner's methods (the
tree they leave), and end to end through a real server process with the interpreter's XML-RPC client
and with KivClient (faults, strict and lenient handling, forced closing)."""
import os
import xmlrpc.client

import pytest

from tavrin.kivreport.client import KivClient
from tavrin.kivreport.kivrunner import ClientNode, ClientsTree, KivRunner
from tavrin.kivreport import testscript
from tavrin.kivreport.testscript import testoutcome
from tavrin.kivreport.testscript.teststage import MAX_STEP_DEPTH
from elementxml import dom
from kivcalls import ERR, ME, SUITE, proxy, req, step


@pytest.fixture
def run_log(tmp_path):
    """The path of the run's log file, which holds ten bytes, so a slice started on it begins at 10."""
    log = tmp_path / "run.log"
    log.write_text("0123456789")
    return str(log)


def stack(r, who=ME):
    return r.get_stack_size(who)


# --- test suite ----------------------------------------------------------------------------------

def test_start_testsuite_replaces_the_placeholder_and_keeps_earlier_switches(local):
    placeholder = local._kivreport.testsuite
    local.enable_rerun(ME)
    local.set_max(req(errors=7))
    assert local.start_testsuite(dict(SUITE)) is None
    suite = local._kivreport.testsuite
    assert suite is not placeholder and suite.isstarted()
    assert (suite.initinfo.name, suite.initinfo.jobid, suite.initinfo.submitter, suite.initinfo.user) == \
        ("job1", "job1", "sub", "usr")
    assert suite.archivefile == "a.zip"
    assert suite.initinfo.params.rerun is True and suite.initinfo.params.max.errors == 7
    assert stack(local) == 1
    local.stop_testsuite(ME)
    assert stack(local) == 0 and suite.stoptime is not None
    tree = dom(suite)
    assert tree.tag == "testsuite" and tree.find("archivefile").text == "a.zip"


def test_a_started_suite_is_never_replaced(local):
    local.start_testsuite(dict(SUITE))
    suite = local._kivreport.testsuite
    local.stop_testsuite(ME)
    local.register_client("h", "2", "h", "1")
    other = dict(SUITE, pid="2", name="job2")
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.start_testsuite(other)
    assert got.value.faultCode == 111 and "start testsuite already exists" in got.value.faultString
    # No client was closed: the caller goes on, and the first suite stays.
    assert local.get_stack_size({"clienthost": "h", "pid": "2"}) == 0
    assert local._kivreport.testsuite is suite
    local.set_mode({"mode": "lenient"})
    assert local.start_testsuite(other) is None
    assert local._kivreport.testsuite is suite


def test_a_suite_started_with_an_empty_name_is_replaced_only_while_unstarted(local):
    # The started flag decides, not the truth of the name.
    local.start_testsuite(dict(SUITE, name=""))
    first = local._kivreport.testsuite
    local.stop_testsuite(ME)
    local.set_mode({"mode": "lenient"})
    local.start_testsuite(dict(SUITE))
    assert local._kivreport.testsuite is first


def test_a_failed_suite_start_changes_nothing(local):
    placeholder = local._kivreport.testsuite
    with pytest.raises(Exception) as got:
        local.start_testsuite(dict(SUITE, user=5))
    assert "TypeMismatchError" in type(got.value).__name__
    with pytest.raises(Exception) as got:
        local.start_testsuite({k: v for k, v in SUITE.items() if k != "archivefile"})
    assert type(got.value).__name__ == "MissingArgError"
    assert local._kivreport.testsuite is placeholder and stack(local) == 0


def test_start_testsuite_under_a_parent_with_a_context_is_refused(local):
    local.start_testsuite(dict(SUITE))
    local.register_client("h", "2", "h", "1")
    local.set_mode({"mode": "lenient"})
    before = local._kivreport.testsuite
    assert local.start_testsuite(dict(SUITE, pid="2")) is None
    assert local._kivreport.testsuite is before and stack(local) == 1


# --- job run, test script, clean section -------------------------------------------------------

def run_to_jobrun(r):
    r.start_testsuite(dict(SUITE))
    r.start_jobrun(req())
    return r._kivreport.testsuite


@pytest.mark.parametrize("num_tasks, weight", [(4, 0.75), ("4", 0.75), (3, 1.0), (0, None), (-2, None), ("absent", None)])
def test_jobrun_weight_from_num_tasks(local, run_log, num_tasks, weight):
    suite = run_to_jobrun(local)
    before = suite.summary.weight
    for i in range(3):
        local.start_testscript(req(logfilepath=run_log, taskid=f"t{i}"))
        local.stop_testscript(req())
    stop = req() if num_tasks == "absent" else req(num_tasks=num_tasks)
    local.stop_jobrun(stop)
    assert suite.summary.weight == (before if weight is None else weight)
    assert stack(local) == 1 and suite.jobrun.stoptime is not None


def test_jobrun_starts_once(local):
    suite = run_to_jobrun(local)
    jobrun = suite.jobrun
    assert jobrun.get_parent() is suite and stack(local) == 2
    local.set_mode({"mode": "lenient"})
    assert local.start_jobrun(req()) is None  # the job run is current, not the suite: refused
    assert stack(local) == 2
    local.stop_jobrun(req())
    assert local.start_jobrun(req()) is None
    assert stack(local) == 1 and jobrun.isstarted()  # not pushed again after its stop


def test_testscript_start_and_stop(local, run_log):
    suite = run_to_jobrun(local)
    local.start_testscript(req(logfilepath=run_log))
    script = suite.jobrun.testscripts[0]
    assert script.get_parent() is suite.jobrun and stack(local) == 3
    assert script.initinfo.taskid == ""
    local.stop_testscript(req())
    assert script.stoptime is not None and stack(local) == 2
    local.start_testscript(req(logfilepath=run_log, taskid="T7", logging="filepertestcase"))
    second = suite.jobrun.testscripts[1]
    assert second.initinfo.taskid == "T7" and int(second._logging) == 2
    local.stop_testscript(req())
    local.start_testscript(req(logfilepath=run_log, logging="FilePerTestcase"))
    assert int(suite.jobrun.testscripts[2]._logging) == 1


def test_a_child_process_starts_its_script_under_the_inherited_jobrun(local, run_log):
    suite = run_to_jobrun(local)
    local.register_client("h", "2", "h", "1")
    child = {"clienthost": "h", "pid": "2"}
    local.start_testscript(dict(child, logfilepath=run_log))
    assert local.get_stack_size(child) == 3 and stack(local) == 3
    local.stop_testscript(dict(child))
    # A stop accepted for an inherited context pops it from the stack it was on: the parent's.
    local.stop_jobrun(dict(child))
    assert stack(local) == 1
    assert local.start_jobrun(req()) is None and stack(local) == 1


def test_lenient_stop_of_the_suite_closes_the_jobrun_first(local, tmp_path):
    suite = run_to_jobrun(local)
    local.set_mode({"mode": "lenient"})
    assert local.stop_testsuite(req()) is None
    assert stack(local) == 0
    assert suite.jobrun.stoptime is not None and suite.stoptime is not None
    assert "INVALID_STOP_REQUEST. Received stop request for <class 'tavrin.kivreport.testsuite.TestSuite'> in a " \
        in (tmp_path / "task.log").read_text()


def test_clean_section_once_per_suite(local, caplog):
    suite = run_to_jobrun(local)
    local.set_mode({"mode": "lenient"})
    local.start_clean(req())  # the job run is current: refused, no line about an existing clean
    assert suite.clean is False
    local.stop_jobrun(req())
    local.start_clean(req(logfilepath="ignored"))
    clean = suite.clean
    assert clean.tag == "clean" and clean.isstarted() and clean.get_parent() is None and stack(local) == 2
    local.stop_clean(req(result={"value": "passed"}))
    assert stack(local) == 1 and suite.clean is clean and clean.stoptime is not None
    with caplog.at_level("DEBUG", logger="tavrin.kivreport.kivrunner"):
        local.start_clean(req())
    assert "Clean already exists. Only 1 clean is permitted." in caplog.text
    assert suite.clean is clean and stack(local) == 1


# --- handler sections of the suite --------------------------------------------------------------

def test_suite_handler_sections_start_and_stop_with_their_log_slices(local, run_log):
    local.start_testsuite(dict(SUITE))
    suite = local._kivreport.testsuite
    local.start_setuphandler(req(name="h1", logfilepath=run_log))
    section = suite.setuphandlers[0]
    assert (section.tag, section.name, section.get_parent()) == ("setupHandler", "h1", suite)
    assert section.initinfo.logfile.attrs["begin"] == 10 and stack(local) == 2
    with open(run_log, "a") as f:
        f.write("abcd")
    local.stop_setuphandler(req())
    assert section.initinfo.logfile.attrs["size"] == 4 and stack(local) == 1
    assert section.stoptime is not None
    # Without a log file of its own, a handler section takes its container's, here none: no slice.
    local.start_prerunhandler(req(name="p"))
    local.stop_prerunhandler(req())
    assert suite.prerunhandlers[0].initinfo.logfile.filepath == ""
    # A post-run handler named like the setup handler is another section.
    local.start_postrunhandler(req(name="h1", logfilepath=run_log))
    local.stop_postrunhandler(req(result={"value": "passed"}))
    local.start_reporthandler(req(name="r1"))
    local.stop_reporthandler(req())
    local.start_reporthandler(req(name="r2"))
    local.stop_reporthandler(req())
    assert suite.reporthandler.name == "r2"
    assert len(suite.postrunhandlers) == 1 and stack(local) == 1
    tags = [child.tag for child in dom(suite)]
    assert tags.count("setupHandler") == 1 and tags.count("reportHandler") == 1


@pytest.mark.parametrize("call, kw", [
    ("start_setuphandler", {"logfilepath": "x"}),           # name is read without a check
    ("start_postrunhandler", {"name": "n"}),                # so is logfilepath
    ("start_posttestcasehandler", {"name": "n"}),           # checks nothing, reads everything
])
def test_keys_read_without_a_check_must_be_present(local, call, kw):
    local.start_testsuite(dict(SUITE))
    with pytest.raises(KeyError):
        getattr(local, call)(req(**kw))
    assert stack(local) == 1 and len(local._kivreport.testsuite.setuphandlers) == 0


@pytest.mark.parametrize("call, kw", [
    ("start_setuphandler", {}),
    ("start_postrunhandler", {"name": "n"}),
    ("start_posttestcasehandler", {"logfilepath": "l"}),
])
def test_an_unknown_caller_is_told_so_before_a_missing_key(local, server, call, kw):
    stranger = {"clienthost": "h", "pid": "99"}
    local.start_testsuite(dict(SUITE))
    with pytest.raises(xmlrpc.client.Fault) as got:
        getattr(local, call)(dict(stranger, **kw))
    assert got.value.faultCode == 108
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.port}/RPC2", allow_none=True)
    p.register_client("h", "1", "none", "0")
    with pytest.raises(xmlrpc.client.Fault) as got:
        getattr(p, call)(dict(stranger, **kw))
    assert got.value.faultCode == 108
    assert stack(local) == 1 and len(local._kivreport.testsuite.setuphandlers) == 0


def test_duplicate_and_misplaced_handler_sections(local, tmp_path):
    local.start_testsuite(dict(SUITE))
    suite = local._kivreport.testsuite
    local.start_prerunhandler(req(name="p1"))
    local.stop_prerunhandler(req())
    # Strict: a duplicate raises but closes nothing.
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.start_prerunhandler(req(name="p1"))
    assert got.value.faultCode == 111
    assert "DUPLICATE_INFRAHANDLER. A(n) prerunHandler InfraHandlerSection named 'p1' already exists in" \
        in got.value.faultString
    assert stack(local) == 1 and len(suite.prerunhandlers) == 1
    # Lenient: a stop of another kind only warns, and the open section stays current.
    local.set_mode({"mode": "lenient"})
    local.start_setuphandler(req(name="h1"))
    assert local.stop_prerunhandler(req()) is None
    assert stack(local) == 2
    text = (tmp_path / "task.log").read_text()
    assert ("Received stop request for InfraHandlerSection(tag='prerunHandler', name='noname') in a "
            "InfraHandlerSection(tag='setupHandler', name='h1') context.") in text
    # Nothing starts inside a handler section.
    assert local.start_reporthandler(req(name="r")) is None
    assert suite.reporthandler is None and stack(local) == 2
    # The internal stop without a tag stops any kind.
    local._stop_infrahandlersection("h", "1")
    assert stack(local) == 1


def test_strict_misplaced_start_closes_the_caller(local):
    local.start_testsuite(dict(SUITE))
    local.start_setuphandler(req(name="h1"))
    section = local._kivreport.testsuite.setuphandlers[0]
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.start_setuphandler(req(name="h2"))
    assert got.value.faultCode == 111 and "INVALID_START_REQUEST" in got.value.faultString
    # Every context of the caller was stopped by its own stop request, and the caller is gone.
    assert section.stoptime is not None and local._kivreport.testsuite.stoptime is not None
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.stop_testsuite(req())
    assert got.value.faultCode == 108


@pytest.mark.parametrize("call", ["stop_testsuite", "stop_jobrun", "stop_testscript", "stop_testcase",
                                  "stop_subtest", "stop_testsegment", "stop_commonsetup",
                                  "stop_commonsubsegment", "stop_teststage", "stop_kivhandler",
                                  "stop_setuphandler", "stop_testoutcomehandler"])
def test_a_stop_with_nothing_open_is_refused_in_both_modes(local, call):
    local.register_client("h", "3", "h", "1")
    local.register_client("h", "4", "h", "1")
    with pytest.raises(xmlrpc.client.Fault) as got:
        getattr(local, call)({"clienthost": "h", "pid": "3"})
    assert got.value.faultCode == 111 and "INVALID_STOP_REQUEST" in got.value.faultString
    local.set_mode({"mode": "lenient"})
    assert getattr(local, call)({"clienthost": "h", "pid": "4"}) is None
    assert stack(local) == 0


@pytest.mark.parametrize("call, kw", [
    ("start_jobrun", {}), ("start_testscript", {"logfilepath": "l"}),
    ("start_testcase", {"tcid": "t", "logfilepath": "l"}), ("start_subtest", {"subtcid": "s", "logfilepath": "l"}),
    ("start_testsegment", {"sectionid": "s", "logfilepath": "l"}), ("start_commonsetup", {"logfilepath": "l"}),
    ("start_commonsubsegment", {"name": "n"}),
    ("start_teststage", {"id": "1", "index": "1", "logfilepath": "l", "name": "n", "continue_": True}),
    ("start_kivhandler", {"name": "k"}), ("start_pretesthandler", {"name": "p"}),
    ("start_pretestcasehandler", {"name": "p"}), ("start_testoutcomehandler", {"name": "p"}),
])
def test_starts_outside_their_context_are_refused(local, call, kw):
    # With no context at all, every start but the suite's is refused.
    local.set_mode({"mode": "lenient"})
    assert getattr(local, call)(req(**kw)) is None
    assert stack(local) == 0


@pytest.mark.parametrize("call, kw, key", [
    ("start_testscript", {"logfilepath": None}, "logfilepath"),
    ("start_testcase", {"tcid": None, "logfilepath": "l"}, "tcid"),
    ("start_subtest", {"subtcid": None, "logfilepath": "l"}, "subtcid"),
    ("start_testsegment", {"sectionid": None, "logfilepath": "l"}, "sectionid"),
    ("start_teststage", {"id": None, "index": "1", "logfilepath": "l", "name": "n", "continue_": True}, "id"),
])
def test_nil_ids_are_refused_as_wrong_types(local, call, kw, key):
    with pytest.raises(Exception) as got:
        getattr(local, call)(req(**kw))
    assert type(got.value).__name__ == "TypeMismatchError" and key in str(got.value)


@pytest.mark.parametrize("value", ["x", 1.5, None, [1]])
def test_num_tasks_is_checked_at_the_request(local, value):
    with pytest.raises(Exception) as got:
        local.stop_jobrun(req(num_tasks=value))
    assert type(got.value).__name__ == "TypeMismatchError"


def test_start_teststage_needs_the_identity_keys(local):
    with pytest.raises(KeyError):
        local.start_teststage({"id": "1", "index": "1", "logfilepath": "l", "name": "n", "continue_": True})


def test_every_start_and_stop_is_a_method_of_the_server():
    names = set(dir(KivRunner))
    for kind in ["testsuite", "jobrun", "testscript", "testcase", "subtest", "testsegment", "commonsetup",
                 "commonverify", "commoncleanup", "commonmodify", "commonsubsegment", "teststage",
                 "setuphandler", "prerunhandler", "postrunhandler", "reporthandler", "pretesthandler",
                 "posttesthandler", "pretestcasehandler", "posttestcasehandler", "testoutcomehandler",
                 "kivhandler", "clean"]:
        assert f"start_{kind}" in names and f"stop_{kind}" in names


# --- through a real server process ---------------------------------------------------------------

def test_plain_peer_runs_suite_and_handlers_and_gets_faults(server, tmp_path):
    p = proxy(server)
    p.register_client("h", "1", "none", "0")
    assert p.start_testsuite(dict(SUITE)) is None
    log = tmp_path / "h.log"
    log.write_text("abc")
    assert p.start_setuphandler(req(name="h1", logfilepath=str(log))) is None
    assert p.get_stack_size(ME) == 2
    assert p.stop_setuphandler(req()) is None
    code, text = None, None
    try:
        p.start_prerunhandler(req(logfilepath="x"))
    except xmlrpc.client.Fault as f:
        code, text = f.faultCode, f.faultString
    assert code == 1 and text.startswith(f"<class '{ERR}.MissingArgError'>:")
    try:
        p.stop_testcase(req())
    except xmlrpc.client.Fault as f:
        code = f.faultCode
    assert code == 111
    # Strict mode closed the caller; its next request names an unknown client.
    try:
        p.stop_testsuite(req())
    except xmlrpc.client.Fault as f:
        code = f.faultCode
    assert code == 108


def test_kivclient_child_left_in_a_handler_section_is_closed_by_stop_open_contexts(server):
    root = KivClient(port=server.port, servername="127.0.0.1", ppid="1")
    root.connect()
    root.set_mode(mode="lenient")
    root.start_testsuite(name="job1", submitter="s", user="u", archivefile="a")
    child = KivClient(port=server.port, servername="127.0.0.1", ppid=root._pid)
    child._pid = str(int(root._pid) + 100000)
    child.connect()
    child.start_setuphandler(name="left open")
    assert child.get_stack_size() == 2
    root.stop_open_contexts()
    # The child's handler section was stopped by its stop request; the suite stays with its owner.
    assert root.get_stack_size() == 1
    root.stop_testsuite()
    assert root.get_stack_size() == 0


# --- below the test script -----------------------------------------------------------------------

def run_to_script(r, log):
    suite = run_to_jobrun(r)
    r.start_testscript(req(logfilepath=log))
    return suite.jobrun.testscripts[0]


def test_a_whole_test_case_with_its_sections_steps_and_handlers(local, run_log):
    script = run_to_script(local, run_log)
    base = stack(local)
    local.start_testcase(req(tcid="tc1", logfilepath=run_log, description="d"))
    tc = script.testcases[0]
    assert (tc.get_parent(), tc.name, stack(local)) == (script, "tc1", base + 1)
    local.start_pretestcasehandler(req(name="pre"))
    local.stop_pretestcasehandler(req())
    local.start_subtest(req(subtcid="st1", logfilepath=run_log))
    sub = tc.subtests[0]
    assert sub.get_parent() is tc and stack(local) == base + 2
    local.start_testoutcomehandler(req(name="to"))
    local.stop_testoutcomehandler(req())
    local.stop_subtest(req(result={"value": "PASSED"}))
    local.start_testsegment(req(sectionid="setup", logfilepath=run_log))
    section = tc.sections[0]
    assert (section.tag, section.get_parent(), stack(local)) == ("setup", tc, base + 2)
    local.start_kivhandler(req(name="k"))
    handler = section.kivhandlers[0]
    assert handler.get_parent() is section and handler.condition == ""
    local.stop_kivhandler(req(result={"value": "x"}))
    local.start_teststage(step(1, logfilepath=run_log))
    outer = section.teststages[0]
    local.start_teststage(step(2, logfilepath=run_log))
    inner = outer.teststages[0]
    assert inner.get_parent() is outer and stack(local) == base + 4
    local.stop_teststage(req(result={"mode": "override", "value": "Passed"}))
    assert (inner.result.attrs["mode"], inner.result.value) == ("override", "Passed")
    local.stop_teststage(req())
    local.stop_testsegment(req())
    local.stop_testcase(req(result={"value": "FAILED"}))
    assert stack(local) == base
    assert tc.result.value == "failed" and sub.result.value == "passed"
    for e in (tc, sub, section, handler, outer, inner):
        assert e.stoptime is not None
    tree = dom(tc)
    assert tree.tag == "testcase"
    kids = [c.tag for c in tree]
    # The test case writes its children in its class's order, not in start order.
    assert kids.index("pretestcaseHandler") < kids.index("starttime") < kids.index("setup") \
        < kids.index("subtest") < kids.index("result") < kids.index("stoptime")
    setup = tree.find("setup")
    assert setup is not None and setup.find("kivhandler") is not None
    inside = [c.tag for c in setup]
    assert inside.index("starttime") < inside.index("kivhandler") < inside.index("step")
    steps = setup.findall("step")
    assert len(steps) == 1 and len(steps[0].findall("step")) == 1
    assert tree.find("subtest") is not None


def test_common_section_with_subsection_and_step(local, run_log):
    script = run_to_script(local, run_log)
    base = stack(local)
    local.start_commonsetup(req(logfilepath=run_log, description="cs"))
    common = script.get_testsegment("commonSetup")
    assert common.tag == "commonSetup" and common.description == "cs" and stack(local) == base + 1
    local.set_mode({"mode": "lenient"})
    assert local.start_teststage(step(1)) is None  # no step directly in a common section
    assert stack(local) == base + 1
    local.start_commonsubsegment(req(name="sub"))
    sub = common.commonsubsegments[0]
    assert sub.get_parent() is common and sub.get_logfilepath() == run_log
    local.start_teststage(step(1))
    assert sub.teststages[0].get_parent() is sub
    assert local.stop_commonsubsegment(req()) is None  # a step is current: refused
    local.stop_teststage(req())
    local.stop_commonsubsegment(req(result={"value": "Passed"}))
    assert sub.result.value == "passed"
    local.stop_commonsetup(req())
    assert stack(local) == base and common.stoptime is not None


def test_steps_nest_up_to_the_cap_and_no_deeper(local, run_log):
    run_to_script(local, run_log)
    local.start_testcase(req(tcid="tc", logfilepath=run_log))
    local.start_testsegment(req(sectionid="s", logfilepath=run_log))
    base = stack(local)
    cap = MAX_STEP_DEPTH
    for i in range(cap):
        local.start_teststage(step(i))
    assert stack(local) == base + cap
    with pytest.raises(Exception) as got:
        local.start_teststage(step(cap))
    assert type(got.value).__name__ == "RecursionError" and str(cap) in str(got.value)
    assert stack(local) == base + cap  # nothing created or pushed
    for _ in range(cap):
        local.stop_teststage(req())
    assert stack(local) == base


@pytest.mark.parametrize("call, make, container, n", [
    ("start_testcase", lambda: req(tcid="a", logfilepath="l", description="new"), "script", "testcases"),
    ("start_testsegment", lambda: req(sectionid="a", logfilepath="l", description="new"), "tc", "sections"),
    ("start_teststage", lambda: step(7, description="new"), "section", "teststages"),
])
def test_duplicate_ids_update_the_first_and_create_nothing(local, run_log, call, make, container, n):
    script = run_to_script(local, run_log)
    holders = {"script": lambda: script}
    if container != "script":
        local.start_testcase(req(tcid="tc", logfilepath="l"))
        holders["tc"] = lambda: script.testcases[0]
    if container == "section":
        local.start_testsegment(req(sectionid="sec", logfilepath="l"))
        holders["section"] = lambda: script.testcases[0].sections[0]
    holder = holders[container]()
    first = make()
    first["description"] = "old"
    getattr(local, call)(first)
    getattr(local, call.replace("start_", "stop_"))(req())
    base = stack(local)
    with pytest.raises(xmlrpc.client.Fault) as got:
        getattr(local, call)(make())
    assert got.value.faultCode == 111 and "DUPLICATE" in got.value.faultString
    items = getattr(holder, n)
    assert len(items) == 1 and items[0].description == "new" and stack(local) == base  # nothing closed
    local.set_mode({"mode": "lenient"})
    assert getattr(local, call)(make()) is None
    assert len(getattr(holder, n)) == 1 and stack(local) == base


# A lone surrogate has no UTF-8 form: stored, it would be U+FFFD, and ids that differ only there would
# meet as one. Such a request is refused before anything changes; the id that follows is taken.
@pytest.mark.parametrize("call, key, make", [
    ("start_testcase", "tcid", lambda i: req(tcid=i, logfilepath="l")),
    ("start_testsegment", "sectionid", lambda i: req(sectionid=i, logfilepath="l")),
    ("start_teststage", "id", lambda i: req(id=i, index="0", logfilepath="l", name="s0", continue_=True)),
])
def test_ids_with_a_lone_surrogate_are_refused_and_change_nothing(local, run_log, call, key, make):
    script = run_to_script(local, run_log)
    if call != "start_testcase":
        local.start_testcase(req(tcid="tc", logfilepath="l"))
    if call == "start_teststage":
        local.start_testsegment(req(sectionid="sec", logfilepath="l"))
    base = stack(local)
    for lone in ("a\ud800", "a\udfff"):
        with pytest.raises(ValueError) as got:
            getattr(local, call)(make(lone))
        assert str(got.value) == (f"{call}: the request's '{key}' holds a lone surrogate "
                                  f"(U+{ord(lone[-1]):04X}), which has no UTF-8 form: no request can carry it")
        assert stack(local) == base
    getattr(local, call)(make("a\ufffd"))
    assert stack(local) == base + 1


def lone_surrogate_text(call, name, lone):
    return (f"{call}: the request's {name} holds a lone surrogate (U+{ord(lone[-1]):04X}), which has no UTF-8 "
            "form: no request can carry it")


def tree_and_node():
    t = ClientsTree()
    t.add_client("h", "1", "none", "0")
    return t


# Every other door where a text becomes an id or a key: (what it is, the call with the text,
# the call's name, what the text is given as, what the door holds).
SURROGATE_DOORS = [
    ("a client's host", lambda r, t: r.register_client(t, "2", "h", "1"), "register_client", "'clienthost'",
     lambda r: str(r._clients)),
    ("a client's pid, by keyword", lambda r, t: r.register_client("h", pid=t, parenthost="h", parentpid="1"),
     "register_client", "'pid'", lambda r: str(r._clients)),
    ("a client's parent", lambda r, t: r.register_client("h", "2", t, "1"), "register_client", "'parenthost'",
     lambda r: str(r._clients)),
    ("the client to stop", lambda r, t: r.stop_client(t, "1"), "stop_client", "'clienthost'",
     lambda r: str(r._clients)),
    ("a request's key", lambda r, t: r.get_stack_size(req(**{t: 1})), "get_stack_size", None, lambda r: None),
    ("a request's key beside its ids", lambda r, t: r.start_testsuite(dict(SUITE, **{t: 1})), "start_testsuite",
     None, lambda r: stack(r)),
    ("a test case's id", lambda r, t: r.script.add_testcase(tcid=t), "add_testcase", "'tcid'",
     lambda r: len(r.script.testcases)),
    ("a common section's id", lambda r, t: r.script.add_testsegment(sectionid=t), "add_testsegment", "'sectionid'",
     lambda r: [s.sectionid for s in r.script.commonSetup]),
    ("a test case looked up", lambda r, t: r.script.get_testcase(t), "get_testcase", "'tcid'", lambda r: None),
    ("a section of a test case", lambda r, t: r.case.add_testsegment(sectionid=t), "add_testsegment", "'sectionid'",
     lambda r: len(r.case.sections)),
    ("a subtest's id", lambda r, t: r.case.add_subtest(subtcid=t), "add_subtest", "'subtcid'",
     lambda r: len(r.case.subtests)),
    ("a test case built", lambda r, t: testoutcome.TestOutcome(t), "TestOutcome", "'tcid'", lambda r: None),
    ("a host in a tree of clients", lambda r, t: r.tree.add_client(t, "2", "h", "1"), "add_client", "'host'",
     lambda r: str(r.tree)),
    ("a pid looked up in a tree of clients", lambda r, t: r.tree.find_client("h", t), "find_client", "'pid'",
     lambda r: None),
    ("a client node's host", lambda r, t: ClientNode(t, "1"), "ClientNode", "'host'", lambda r: None),
]


@pytest.mark.parametrize("door", SURROGATE_DOORS, ids=[d[0] for d in SURROGATE_DOORS])
def test_texts_with_a_lone_surrogate_are_refused_at_every_door_of_an_id(local, door):
    _, call, name, given_as, held = door
    local.script = testscript.TestScript("l", 1)
    local.case = local.script.add_testcase(tcid="tc0")
    local.tree = tree_and_node()
    before = held(local)
    for lone in ("a\ud800", "a\udfff"):
        with pytest.raises(ValueError) as got:
            call(local, lone)
        assert str(got.value) == lone_surrogate_text(name, given_as or f"key {lone!r}", lone)
        assert held(local) == before
    try:
        call(local, "a\ufffd")
    except Exception as err:  # the replacement character itself is an ordinary text, whatever the door says of it
        assert "surrogate" not in str(err)


def test_duplicate_subtest_only_warns_in_strict_mode(local, run_log, tmp_path):
    script = run_to_script(local, run_log)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.start_subtest(req(subtcid="s", logfilepath="l"))
    local.stop_subtest(req())
    assert local.start_subtest(req(subtcid="s", logfilepath="l", description="again")) is None
    tc = script.testcases[0]
    assert len(tc.subtests) == 1 and tc.subtests[0].description == "again"
    assert "DUPLICATE" in (tmp_path / "task.log").read_text()


@pytest.mark.parametrize("setup, call, kw", [
    ([], "start_subtest", {"subtcid": "s", "logfilepath": "l"}),            # script current
    (["tc"], "start_testcase", {"tcid": "t2", "logfilepath": "l"}),         # test case current
    (["tc"], "start_commonverify", {"logfilepath": "l"}),                   # only a script holds it
    (["tc"], "start_teststage", {"id": "1", "index": "1", "logfilepath": "l", "name": "n", "continue_": True}),
    (["tc", "sec"], "start_commonsubsegment", {"name": "n"}),               # a plain section
    (["tc", "sec"], "stop_testcase", {}),
    (["tc", "sec", "step"], "start_kivhandler", {"name": "k"}),
    (["tc", "sub"], "start_pretestcasehandler", {"name": "p"}),
])
def test_strict_wrong_context_closes_the_caller(local, run_log, setup, call, kw):
    script = run_to_script(local, run_log)
    steps = {"tc": lambda: local.start_testcase(req(tcid="tc", logfilepath="l")),
             "sub": lambda: local.start_subtest(req(subtcid="st", logfilepath="l")),
             "sec": lambda: local.start_testsegment(req(sectionid="sec", logfilepath="l")),
             "step": lambda: local.start_teststage(step(1))}
    for s in setup:
        steps[s]()
    with pytest.raises(xmlrpc.client.Fault) as got:
        getattr(local, call)(req(**kw))
    assert got.value.faultCode == 111 and "INVALID_" in got.value.faultString
    assert stack(local) == 0 and script.stoptime is not None
    if setup:
        tc = script.testcases[0]
        assert len(script.testcases) == 1 and tc.stoptime is not None
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.stop_testscript(req())
    assert got.value.faultCode == 108


def test_plain_peer_runs_a_test_case_down_to_steps(server, tmp_path):
    p = proxy(server)
    p.register_client("h", "1", "none", "0")
    log = tmp_path / "r.log"
    log.write_text("x")
    p.start_testsuite(dict(SUITE))
    p.start_jobrun(req())
    p.start_testscript(req(logfilepath=str(log)))
    p.start_testcase(req(tcid="tc1", logfilepath=str(log)))
    p.start_testsegment(req(sectionid="sec", logfilepath=str(log)))
    p.start_teststage(step(1, logfilepath=str(log)))
    p.start_teststage(step(2, logfilepath=str(log)))
    assert p.get_stack_size(ME) == 7
    p.stop_teststage(req())
    p.stop_teststage(req(result={"value": "passed"}))
    p.start_kivhandler(req(name="k", condition="fail"))
    p.stop_kivhandler(req())
    p.stop_testsegment(req())
    p.start_posttestcasehandler(req(name="post", logfilepath=""))
    p.stop_posttestcasehandler(req())
    p.stop_testcase(req(result={"value": "passed"}))
    p.start_commonsetup(req(logfilepath=str(log)))
    p.start_commonsubsegment(req(name="cs"))
    p.stop_commonsubsegment(req())
    p.stop_commonsetup(req())
    assert p.get_stack_size(ME) == 3
    try:
        p.start_testcase(req(tcid="tc1", logfilepath=str(log)))
        code = None
    except xmlrpc.client.Fault as f:
        code = f.faultCode
    assert code == 111 and p.get_stack_size(ME) == 3
    p.stop_testscript(req())
    p.stop_jobrun(req())
    p.stop_testsuite(req())
    assert p.get_stack_size(ME) == 0


def test_lenient_stop_of_a_test_case_under_its_subtest_stops_both_and_drops_the_result(local, run_log):
    script = run_to_script(local, run_log)
    base = stack(local)
    local.set_mode({"mode": "lenient"})
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.start_subtest(req(subtcid="st", logfilepath="l"))
    assert local.stop_testcase(req(result={"value": "passed"})) is None
    tc = script.testcases[0]
    assert stack(local) == base and tc.stoptime is not None and tc.subtests[0].stoptime is not None
    assert tc.result.value != "passed"


@pytest.mark.parametrize("where, accepted", [
    (["tc"], True), (["tc", "sub"], True), (["tc", "sec"], True), (["common"], True),
    (["common", "subsec"], False), (["tc", "sec", "step"], False), ([], False),
])
def test_where_a_kiv_handler_may_start(local, run_log, where, accepted):
    script = run_to_script(local, run_log)
    opens = {"tc": lambda: local.start_testcase(req(tcid="tc", logfilepath="l")),
             "sub": lambda: local.start_subtest(req(subtcid="st", logfilepath="l")),
             "sec": lambda: local.start_testsegment(req(sectionid="sec", logfilepath="l")),
             "common": lambda: local.start_commonmodify(req(logfilepath="l")),
             "subsec": lambda: local.start_commonsubsegment(req(name="n")),
             "step": lambda: local.start_teststage(step(1))}
    for w in where:
        opens[w]()
    local.set_mode({"mode": "lenient"})
    base = stack(local)
    local.start_kivhandler(req(name="k"))
    local.start_kivhandler(req(name="k2"))  # a handler is a leaf: nothing starts inside it
    assert stack(local) == base + (1 if accepted else 0)
    if accepted:
        local.stop_kivhandler(req())
        assert stack(local) == base


def test_a_nil_step_result_is_refused_as_at_every_stop(local, run_log):
    script = run_to_script(local, run_log)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    with pytest.raises(Exception) as at_testcase:
        local.stop_testcase(req(result=None))
    local.start_testsegment(req(sectionid="sec", logfilepath="l"))
    local.start_teststage(step(1))
    with pytest.raises(Exception) as at_step:
        local.stop_teststage(req(result=None))
    assert type(at_step.value) is type(at_testcase.value)
    assert type(at_step.value).__name__ == "MissingArgError"
    # The step stays open and current, as the test case did.
    assert local._get_current_context("h", "1") is script.testcases[0].sections[0].teststages[0]


def test_stop_open_contexts_closes_a_child_left_deep_in_a_test_case(local, run_log):
    script = run_to_script(local, run_log)
    base = stack(local)  # open contexts of every client
    local.register_client("h", "2", "h", "1")
    kid = {"clienthost": "h", "pid": "2"}
    local.start_testcase(dict(kid, tcid="tc", logfilepath="l"))
    local.start_testsegment(dict(kid, sectionid="sec", logfilepath="l"))
    local.start_teststage(dict(kid, id="1", index="1", logfilepath="l", name="s", continue_=True))
    local.start_teststage(dict(kid, id="2", index="2", logfilepath="l", name="s", continue_=True))
    assert stack(local) == base + 4
    local.stop_open_contexts(ME)
    tc = script.testcases[0]
    section = tc.sections[0]
    st = section.teststages[0]
    inner = st.teststages[0]
    for e in (tc, section, st, inner):
        assert e.stoptime is not None
    assert tc.result.value == "errored" and st.result.value == "errored" and inner.result.value == "errored"
    assert stack(local) == base and script.stoptime is None  # the owner's contexts stay open


@pytest.mark.parametrize("parent, replaced", [(("h", "3"), True), (("h", "1"), False)],
                         ids=["another-parent", "same-parent"])
def test_a_replaced_client_leaves_nothing_open(local, run_log, parent, replaced):
    # A process killed inside a test case; another takes its host and pid, under another parent.
    script = run_to_script(local, run_log)
    base = stack(local)
    local.register_client("h", "2", "h", "1")
    local.register_client("h", "3", "h", "1")
    kid = {"clienthost": "h", "pid": "2"}
    local.start_testcase(dict(kid, tcid="tc", logfilepath="l"))
    local.start_testsegment(dict(kid, sectionid="sec", logfilepath="l"))
    local.start_teststage(dict(kid, id="1", index="1", logfilepath="l", name="s", continue_=True))
    local.register_client("h", "2", *parent)
    tc = script.testcases[0]
    section = tc.sections[0]
    if not replaced:
        # The same process registering again keeps its contexts.
        assert stack(local) == base + 3 and local._get_current_context("h", "2") is section.teststages[0]
        return
    # Closed as forced closing closes them: stopped, errored where a result is kept, and counted.
    assert stack(local) == base and local._get_current_context("h", "2") is script
    assert (tc.result.value, section.result.value, section.teststages[0].result.value) == ("errored",) * 3
    assert tc.runtime is not None and section.runtime is not None
    assert (script.summary.errored, local._kivreport.testsuite.summary.errored) == (1, 1)
    assert script.stoptime is None  # the parent's contexts stay open
    # Nothing is left for a later forced closing to find.
    local.stop_open_contexts(ME)
    assert script.summary.errored == 1 and stack(local) == base


def test_sections_are_found_by_their_section_id_not_their_name(local, run_log):
    script = run_to_script(local, run_log)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.start_testsegment(req(sectionid="abc", name="Login", logfilepath="l"))
    local.stop_testsegment(req())
    local.set_mode({"mode": "lenient"})
    local.start_testsegment(req(sectionid="abc", logfilepath="l", description="again"))
    sections = script.testcases[0].sections
    assert len(sections) == 1 and sections[0].name == "Login" and sections[0].description == "again"


def test_kivclient_runs_a_test_case_with_a_common_section_and_a_step(server, tmp_path):
    log = str(tmp_path / "k.log")
    with open(log, "w") as f:
        f.write("abc")
    c = KivClient(port=server.port, servername="127.0.0.1", ppid="1")
    c.connect()
    c.start_testsuite(name="job1", submitter="s", user="u", archivefile="a")
    c.start_jobrun()
    c.start_testscript(logfilepath=log)
    c.start_commoncleanup(logfilepath=log)
    c.start_commonsubsegment(name="cs")
    c.start_teststage(id="1", index="1", logfilepath=log, name="s", continue_=False)
    assert c.get_stack_size() == 6
    c.stop_teststage()
    c.stop_commonsubsegment()
    c.stop_commoncleanup()
    c.start_testcase(tcid="tc", logfilepath=log)
    c.start_pretestcasehandler(name="pre")
    c.stop_pretestcasehandler()
    with pytest.raises(xmlrpc.client.Fault) as got:
        c.start_pretestcasehandler(name="pre")
    assert got.value.faultCode == 111 and "DUPLICATE_INFRAHANDLER" in got.value.faultString
    assert c.get_stack_size() == 4  # a duplicate closes nothing
    c.stop_testcase(result={"value": "passed"})
    c.stop_testscript()
    c.stop_jobrun()
    c.stop_testsuite()
    assert c.get_stack_size() == 0


def test_common_setup_description_stays_on_its_section(local, run_log):
    script = run_to_script(local, run_log)
    local.start_commonsetup(req(logfilepath="l", description="first"))
    local.stop_commonsetup(req())
    local.set_mode({"mode": "lenient"})
    local.start_commonsetup(req(logfilepath="l", description="second"))  # a duplicate
    section = script.get_testsegment("commonSetup")
    assert section.description == "second"
    assert getattr(script, "description", None) != "second"


def test_test_case_handler_section_takes_the_test_case_log_file(local, run_log):
    script = run_to_script(local, run_log)
    local.start_testcase(req(tcid="tc", logfilepath=run_log))
    local.start_posttestcasehandler(req(name="post", logfilepath=""))
    section = script.testcases[0].posttestcasehandlers[0]
    assert (section.tag, section.get_parent(), section.get_logfilepath()) == \
        ("posttestcaseHandler", script.testcases[0], run_log)
    with open(run_log, "a") as f:
        f.write("xy")
    local.stop_posttestcasehandler(req())
    assert section.initinfo.logfile.attrs["begin"] == 10 and section.initinfo.logfile.attrs["size"] == 2


@pytest.mark.parametrize("given, path, begin", [
    ({}, "section", 10),                    # the common section's own log file
    ({"logfilepath": ""}, "", 0),           # the empty path, as sent: no size to read
    ({"logfilepath": "l"}, "l", 3),         # a file of its own
])
def test_common_subsection_log_slice(local, run_log, given, path, begin):
    with open("l", "w") as f:
        f.write("xyz")
    script = run_to_script(local, run_log)
    local.start_commonverify(req(logfilepath=run_log))
    local.start_commonsubsegment(req(name="sub", **given))
    sub = script.get_testsegment("commonVerify").commonsubsegments[0]
    want = run_log if path == "section" else path
    assert sub.get_logfilepath() == want and sub.logfile.attrs["begin"] == begin
    with open(run_log, "a") as f:
        f.write("abc")
    local.stop_commonsubsegment(req())
    # The slice closes on the file it was started on; the empty path has no size, so -1.
    assert sub.logfile.attrs["size"] == {"section": 3, "": -1, "l": 0}[path]


@pytest.mark.parametrize("kind", ["pretest", "posttest"])
def test_test_script_handler_sections(local, run_log, tmp_path, kind):
    script = run_to_script(local, run_log)
    base = stack(local)
    start, stop = getattr(local, f"start_{kind}handler"), getattr(local, f"stop_{kind}handler")
    # Without a log file of its own the section takes the script's.
    start(req(name="h1"))
    section = getattr(script, f"{kind}handlers")[0]
    assert (section.tag, section.name, section.get_parent(), stack(local)) == \
        (f"{kind}Handler", "h1", script, base + 1)
    assert section.initinfo.logfile.filepath == run_log and section.initinfo.logfile.attrs["begin"] == 10
    with open(run_log, "a") as f:
        f.write("ab")
    stop(req(result={"value": "passed"}))  # a result is ignored
    assert section.initinfo.logfile.attrs["size"] == 2 and section.stoptime is not None and stack(local) == base
    other = tmp_path / "other.log"
    other.write_text("abcde")
    start(req(name="h2", logfilepath=str(other)))
    stop(req())
    assert [s.name for s in getattr(script, f"{kind}handlers")] == ["h1", "h2"]
    assert getattr(script, f"{kind}handlers")[1].initinfo.logfile.attrs["begin"] == 5
    # A repeated name of the same kind is a duplicate; the script keeps one section of that name.
    with pytest.raises(xmlrpc.client.Fault) as got:
        start(req(name="h1"))
    assert got.value.faultCode == 111 and f"DUPLICATE_INFRAHANDLER. A(n) {kind}Handler InfraHandlerSection" \
        in got.value.faultString
    assert len(getattr(script, f"{kind}handlers")) == 2 and stack(local) == base
    tags = [c.tag for c in dom(script)]
    assert tags.count(f"{kind}Handler") == 2


@pytest.mark.parametrize("call", ["start_pretesthandler", "start_posttesthandler"])
@pytest.mark.parametrize("where", ["testcase", "subtest", "section", "jobrun"])
def test_test_script_handler_sections_start_only_in_a_script(local, run_log, tmp_path, call, where):
    script = run_to_script(local, run_log)
    if where == "jobrun":
        local.stop_testscript(req())
    else:
        local.start_testcase(req(tcid="tc", logfilepath="l"))
        if where == "subtest":
            local.start_subtest(req(subtcid="st", logfilepath="l"))
        if where == "section":
            local.start_testsegment(req(sectionid="sec", logfilepath="l"))
    local.set_mode({"mode": "lenient"})
    base = stack(local)
    assert getattr(local, call)(req(name="h")) is None
    assert stack(local) == base and script.pretesthandlers == [] and script.posttesthandlers == []
    assert "INVALID_START_REQUEST. Cannot start <class 'tavrin.kivreport.handlers.InfraHandlerSection'> context" \
        in (tmp_path / "task.log").read_text()


@pytest.mark.parametrize("opens, call, kw, holder, field", [
    (["tc"], "start_testsegment", {"sectionid": "sec"}, lambda s: s.testcases[0], "sections"),
    (["tc", "sec"], "start_teststage", {"id": "1", "index": "1", "name": "n", "continue_": True},
     lambda s: s.testcases[0].sections[0], "teststages"),
    (["common"], "start_commonsubsegment", {"name": "cs"},
     lambda s: s.get_testsegment("commonSetup"), "commonsubsegments"),
])
def test_sections_and_steps_on_a_log_file_that_cannot_be_read(local, run_log, opens, call, kw, holder, field):
    # Unlike a test case, these take the slice as far as it can be read: begin 0, size unknown.
    script = run_to_script(local, run_log)
    steps = {"tc": lambda: local.start_testcase(req(tcid="tc", logfilepath="l")),
             "sec": lambda: local.start_testsegment(req(sectionid="s0", logfilepath="l")),
             "common": lambda: local.start_commonsetup(req(logfilepath="l"))}
    for o in opens:
        steps[o]()
    base = stack(local)
    assert getattr(local, call)(req(logfilepath="gone/x.log", **kw)) is None
    made = getattr(holder(script), field)[-1]
    assert stack(local) == base + 1 and made.get_parent() is holder(script)
    assert (made.logfile.filepath, made.logfile.attrs["begin"]) == ("gone/x.log", 0)
    getattr(local, call.replace("start_", "stop_"))(req())
    assert made.logfile.attrs["size"] == -1 and stack(local) == base


# --- the caller's own dictionary -------------------------------------------------------------------

OPEN = {
    "jobrun": [],
    "script": [("start_testscript", {"logfilepath": "l"})],
    "testcase": [("start_testscript", {"logfilepath": "l"}), ("start_testcase", {"tcid": "tc", "logfilepath": "l"})],
    "commonverify": [("start_testscript", {"logfilepath": "l"}), ("start_commonverify", {"logfilepath": "l"})],
}


@pytest.mark.parametrize("opens, call, kw, written", [
    ("jobrun", "start_testscript", {"logfilepath": "l"}, {"taskid": "", "logging": ""}),
    ("jobrun", "start_testscript", {"logfilepath": "l", "taskid": "t7"}, {"logging": ""}),
    ("script", "start_testcase", {"tcid": "tc", "logfilepath": "l"}, {"name": "tc"}),
    ("script", "start_testcase", {"tcid": "tc", "logfilepath": "l", "name": None}, {}),
    ("testcase", "start_subtest", {"subtcid": "st", "logfilepath": "l"}, {"name": "st"}),
    ("script", "start_commonsetup", {"logfilepath": "l"}, {"sectionid": "commonSetup"}),
    ("script", "start_commoncleanup", {"logfilepath": "l", "sectionid": "x"}, {"sectionid": "commonCleanup"}),
    ("testcase", "stop_testcase", {"result": {"value": "PASSED"}}, {"result": {"value": "passed"}}),
    ("commonverify", "stop_commonverify", {"result": {"mode": "auto", "value": "Failed"}},
     {"result": {"mode": "auto", "value": "failed"}}),
    ("testcase", "set_result", {"result": {"value": "ERRORED"}}, {"result": {"value": "errored"}}),
    ("testcase", "stop_testcase", {}, {}),
])
def test_presets_and_lower_cased_results_reach_the_callers_dictionary(local, opens, call, kw, written):
    run_to_jobrun(local)
    for name, args in OPEN[opens]:
        getattr(local, name)(req(**args))
    d = req(**kw)
    nested = {k: v for k, v in d.items() if isinstance(v, dict)}
    assert getattr(local, call)(d) is None
    assert d == dict(req(**kw), **written)
    # A nested dictionary is changed where it is, so every holder of it sees the change.
    assert all(d[k] is v for k, v in nested.items())


def test_presets_stay_written_when_the_request_fails(local):
    run_to_jobrun(local)
    local.start_testscript(req(logfilepath="l"))
    d = req(tcid="tc", logfilepath="l")
    local.start_testcase(kwargs=d)  # the dictionary given by its parameter's name
    assert d["name"] == "tc"
    # Lower-cased before the unknown caller is refused.
    res = {"value": "FAILED"}
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.set_result({"clienthost": "h", "pid": "99", "result": res})
    assert got.value.faultCode == 108 and res == {"value": "failed"}
    # Written before the misplaced start is refused (strict: fault 111).
    d = req(logfilepath="l")
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.start_testscript(d)
    assert got.value.faultCode == 111 and (d["taskid"], d["logging"]) == ("", "")
