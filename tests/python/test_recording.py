"""Result recording and counting: results stored on their contexts and counted once into the
summaries of the enclosing test script and of the suite, in-process through KivRunner's methods (the
tree they leave) and end to end through a real server process with the interpreter's XML-RPC client."""
import logging
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

from tavrin.kivreport.client import KivClient
from faults import fault_of
from kivcalls import ERR, ME, SUITE, req

KID = {"clienthost": "h", "pid": "2"}
COUNTERS = ("aborted", "passed", "passx", "blocked", "skipped", "errored", "failed", "unknown", "never_ran")


def res(value, mode=None):
    d = {"value": value}
    if mode is not None:
        d["mode"] = mode
    return d


def counts(summary):
    """The non-zero counters of a summary."""
    return {c: getattr(summary, c) for c in COUNTERS if getattr(summary, c)}


def start_script(r, who=ME):
    """Starts the suite and job run (once) and a test script for `who`; returns the script."""
    suite = r._kivreport.testsuite
    if not suite.isstarted():
        r.start_testsuite(dict(SUITE))
        r.start_jobrun(req())
        suite = r._kivreport.testsuite
    r.start_testscript(req(who, logfilepath="l"))
    return suite.jobrun.testscripts[-1]


def suite_of(r):
    return r._kivreport.testsuite


def counted_elements(script):
    """Test cases and subtests of a script that hold a counted result word."""
    n = 0
    for tc in script.testcases:
        n += tc.result.value in COUNTERS
        n += sum(st.result.value in COUNTERS for st in tc.subtests)
    return n


# --- counting once -------------------------------------------------------------------------------

@pytest.mark.parametrize("words, stored, expected", [
    (["Passed"], "passed", {"passed": 1}),
    (["pass"], "pass", {}),
    (["passed", "failed"], "failed", {"failed": 1}),
    (["failed", "FAILED", "failed"], "failed", {"failed": 1}),
    (["passed", "pass"], "pass", {}),
    (["pass", "PassX"], "passx", {"passx": 1}),
    (["passed", "errored", "never_ran", "blocked"], "blocked", {"blocked": 1}),
    (["", "unknown", "Aborted", "skipped"], "skipped", {"skipped": 1}),
    # Lower-cased as the interpreter does, beyond ASCII: the Kelvin sign is a capital K.
    (["BLOC\u212aED"], "blocked", {"blocked": 1}),
    (["PASSED\u0130"], "passedi\u0307", {}),
])
def test_recording_again_moves_the_count(local, words, stored, expected):
    script = start_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    for w in words:
        assert local.set_result(req(result=res(w))) is None
    tc = script.testcases[0]
    assert tc.result.value == stored
    assert counts(script.summary) == expected and counts(suite_of(local).summary) == expected


def test_result_words_are_lower_cased_for_every_code_point_as_the_interpreter_does(local, caplog):
    """Every code point alone, then a capital sigma beside each one: the sigma's form depends on its
    neighbours (final after a cased letter, case-ignorable ones between skipped)."""
    caplog.set_level(logging.INFO, "tavrin.kivreport")  # no call trace of texts this long
    every = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    script = start_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    for text in ("".join(every), " ".join(f"{c}\u03a3 A{c}\u03a3 A\u03a3{c}" for c in every)):
        local.set_result(req(result=res(text)))
        got, want = script.testcases[0].result.value, text.lower()
        if got != want:  # show where they part
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            assert got[max(at - 8, 0):at + 8] == want[max(at - 8, 0):at + 8]
        assert got == want


def test_scripts_count_apart_and_the_suite_counts_them_all(local):
    local.register_client("h", "2", "h", "1")
    first = start_script(local)
    for i, word in enumerate(["passed", "failed", "passed"]):
        local.start_testcase(req(tcid=f"a{i}", logfilepath="l"))
        local.set_result(req(result=res(word)))
        local.stop_testcase(req())
    local.stop_testscript(req())
    second = start_script(local)
    local.start_testcase(req(tcid="b", logfilepath="l"))
    local.start_subtest(req(subtcid="s1", logfilepath="l"))
    local.set_result(req(result=res("failed")))
    local.stop_subtest(req(result=res("errored")))  # the stop's result replaces the earlier one
    local.stop_testcase(req(result=res("passed")))
    assert counts(first.summary) == {"passed": 2, "failed": 1}
    # The subtest counts in its script, never in a counter of its test case.
    assert counts(second.summary) == {"passed": 1, "errored": 1}
    assert counts(suite_of(local).summary) == {"passed": 3, "failed": 1, "errored": 1}
    for script in (first, second):
        assert script.summary.total == counted_elements(script)


def test_the_mode_is_kept_or_replaced_as_given(local):
    script = start_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    tc = script.testcases[0]
    local.set_result(req(result=res("passed", "override")))
    local.set_result(req(result=res("failed")))
    assert (tc.result.attrs["mode"], tc.result.value) == ("override", "failed")
    local.set_result(req(result=res("failed", "auto")))
    assert tc.result.attrs["mode"] == "auto"
    assert counts(script.summary) == {"failed": 1}


@pytest.mark.parametrize("start, counted_on, counted_off", [
    ("start_commonsetup", True, False),
    ("start_commonverify", True, False),
    ("start_commoncleanup", True, False),
    ("start_commonmodify", False, False),
])
def test_common_sections_count_while_their_switch_is_on(local, start, counted_on, counted_off):
    script = start_script(local)
    getattr(local, start)(req(logfilepath="l"))
    local.set_result(req(result=res("passed")))
    assert counts(script.summary) == ({"passed": 1} if counted_on else {})
    local.disable_count_common_result_summary(ME)
    # Recording again with the switch off: the section is stored, and counts no more.
    local.set_result(req(result=res("failed")))
    section = local._get_current_context("h", "1")
    assert section.result.value == "failed"
    assert counts(script.summary) == ({"failed": 1} if counted_off else {})
    assert counts(suite_of(local).summary) == counts(script.summary)


def test_the_stop_of_a_common_section_counts_its_result(local):
    script = start_script(local)
    local.start_commonsetup(req(logfilepath="l"))
    local.stop_commonsetup(req(result=res("Passed")))
    assert script.commonSetup[0].result.value == "passed"
    assert counts(script.summary) == {"passed": 1}


# --- a result sent with a start request -----------------------------------------------------------

TC = {"tcid": "tc", "logfilepath": "l"}
ST = {"subtcid": "st", "logfilepath": "l"}
LOG = {"logfilepath": "l"}


@pytest.mark.parametrize("calls, element, stored, expected", [
    ([("start_testcase", dict(TC, result=res("Failed")))], lambda s: s.testcases[0], "failed", {"failed": 1}),
    ([("start_testcase", TC), ("stop_testcase", {"result": res("passed")}),
      ("start_testcase", dict(TC, result=res("failed")))], lambda s: s.testcases[0], "failed", {"failed": 1}),
    ([("start_testcase", TC), ("start_subtest", dict(ST, result=res("Errored")))],
     lambda s: s.testcases[0].subtests[0], "errored", {"errored": 1}),
    ([("start_testcase", TC), ("start_subtest", ST), ("stop_subtest", {"result": res("passed")}),
      ("start_subtest", dict(ST, result=res("blocked")))], lambda s: s.testcases[0].subtests[0], "blocked",
     {"blocked": 1}),
    ([("start_commonsetup", dict(LOG, result=res("Passed")))], lambda s: s.commonSetup[0], "passed", {"passed": 1}),
    ([("start_commonsetup", LOG), ("stop_commonsetup", {"result": res("passed")}),
      ("start_commonsetup", dict(LOG, result=res("skipped")))], lambda s: s.commonSetup[0], "skipped",
     {"skipped": 1}),
    ([("start_commonverify", LOG), ("stop_commonverify", {"result": res("passed")}),
      ("start_testsegment", dict(LOG, sectionid="commonVerify", result=res("failed")))],
     lambda s: s.commonVerify[0], "failed", {"failed": 1}),
    ([("set_sectiontype", {"unittest": True}), ("start_testcase", TC),
      ("start_testsegment", dict(LOG, sectionid="sec", result=res("PassX")))],
     lambda s: s.testcases[0].sections[0], "passx", {"passx": 1}),
    ([("start_commonsetup", LOG), ("start_commonsubsegment", {"name": "cs", "result": res("Passed")})],
     lambda s: s.commonSetup[0].commonsubsegments[0], "passed", {}),
], ids=["new-testcase", "duplicate-testcase", "new-subtest", "duplicate-subtest", "new-common",
        "duplicate-common", "duplicate-section", "unit-test-section", "common-subsection"])
def test_a_result_sent_with_a_start_is_recorded_and_counted(local, calls, element, stored, expected):
    script = start_script(local)
    local.set_mode(req(mode="lenient"))  # duplicates only warn
    for name, kw in calls:
        getattr(local, name)(req(**kw))
    assert element(script).result.value == stored
    assert counts(script.summary) == expected and counts(suite_of(local).summary) == expected


def test_a_bad_result_at_a_start_leaves_nothing_behind(local):
    script = start_script(local)
    base = local.get_stack_size(ME)
    for bad, error in (({"mode": "auto"}, "MissingArgError"), ("passed", "TypeMismatchError")):
        with pytest.raises(Exception) as got:
            local.start_testcase(req(result=bad, **TC))
        assert type(got.value).__name__ == error
        assert script.testcases == [] and local.get_stack_size(ME) == base
    local.start_testcase(req(description="d0", **TC))
    local.stop_testcase(req(result=res("passed")))
    tc = script.testcases[0]
    # A duplicate's update is checked whole: a bad result changes neither the result nor the rest.
    with pytest.raises(Exception) as got:
        local.start_testcase(req(description="d1", result={"mode": "override"}, **TC))
    assert type(got.value).__name__ == "MissingArgError"
    assert (tc.initinfo.description, tc.result.value, tc.result.attrs["mode"]) == ("d0", "passed", "auto")
    assert counts(script.summary) == {"passed": 1}


def test_a_duplicate_start_with_a_result_moves_the_count_in_every_answer(server, tmp_path):
    log = str(tmp_path / "run.log")
    open(log, "w").close()
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.port}/RPC2", allow_none=True)
    p.register_client("h", "1", "none", "0")
    p.start_testsuite(dict(SUITE))
    p.start_jobrun(req())
    p.start_testscript(req(logfilepath=log, taskid="t1"))
    for tcid in ("tc1", "tc2"):
        p.start_testcase(req(tcid=tcid, logfilepath=log))
        p.stop_testcase(req(result=res("passed")))
    code, text = fault_of(lambda: p.start_testcase(req(tcid="tc1", logfilepath=log, result=res("failed"))))
    assert code == 111 and "DUPLICATE_ID" in text
    assert p.get_results(req()) == {"t1": {"tc1": "failed", "tc2": "passed"}}
    assert nonzero(p.get_summary(req())) == {"passed": 1, "failed": 1}
    p.generate_xml_reports(req())
    summary = ET.parse(tmp_path / "ResultsSummary.xml").getroot()
    assert [summary.findtext(t) for t in ("passed", "failed", "total", "success_rate")] == ["1", "1", "2", "50.0"]


@pytest.mark.parametrize("where, sectionid, counted", [
    ("testcase", "section", True),
    ("testcase", "mysection", True),   # a plain section's tag is "section" whatever its id
    ("testcase", "setup", False),
    ("testcase", "cleanup", False),
    ("subtest", "section", True),
    ("script", "commonSetup", True),   # a common section counts as such, unit tests or not
])
def test_plain_sections_count_once_the_scripts_are_unit_tests(local, where, sectionid, counted):
    script = start_script(local)
    assert local._unittest is False
    if where in ("testcase", "subtest"):
        local.start_testcase(req(tcid="tc", logfilepath="l"))
    if where == "subtest":
        local.start_subtest(req(subtcid="st", logfilepath="l"))
    local.start_testsegment(req(sectionid=sectionid, logfilepath="l"))
    local.set_result(req(result=res("failed")))
    before = counts(script.summary)
    assert local.set_sectiontype(req(unittest=True)) is None and local._unittest is True
    local.set_result(req(result=res("passed")))
    assert counts(script.summary) == ({"passed": 1} if counted else before)
    assert counts(suite_of(local).summary) == counts(script.summary)


def test_a_nil_section_type_is_kept_and_counts_no_section(local):
    script = start_script(local)
    local.set_sectiontype(req(unittest=True))
    local.set_sectiontype(req(unittest=None))
    assert local._unittest is None
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.start_testsegment(req(sectionid="s", logfilepath="l"))
    local.set_result(req(result=res("passed")))
    assert counts(script.summary) == {}


@pytest.mark.parametrize("unittest, error", [("true", "TypeMismatchError"), (1, "TypeMismatchError"),
                                             ("absent", "MissingArgError")])
def test_section_type_must_be_a_boolean(local, unittest, error):
    local.set_sectiontype(req(unittest=True))
    args = req() if unittest == "absent" else req(unittest=unittest)
    with pytest.raises(Exception) as got:
        local.set_sectiontype(args)
    assert type(got.value).__name__ == error
    assert local._unittest is True


def test_the_test_script_counts_its_own_result(local):
    script = start_script(local)
    local.set_result(req(result=res("Blocked")))
    local.set_result(req(result=res("aborted")))
    assert counts(script.summary) == {"aborted": 1}
    assert counts(suite_of(local).summary) == {"aborted": 1}


@pytest.mark.parametrize("start", [lambda r: r.start_jobrun(req()), lambda r: r.start_clean(req())],
                         ids=["jobrun", "clean"])
def test_contexts_outside_scripts_store_without_counting(local, start):
    local.start_testsuite(dict(SUITE))
    start(local)
    local.set_result(req(result=res("PASSED")))
    assert local._get_current_context("h", "1").result.value == "passed"
    assert counts(suite_of(local).summary) == {}


def test_steps_store_and_never_count(local):
    script = start_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.start_testsegment(req(sectionid="s", logfilepath="l"))
    local.start_teststage(req(id="1", index="1", logfilepath="l", name="s", continue_=True))
    local.set_result(req(result=res("Failed")))
    assert local._get_current_context("h", "1").result.value == "failed"
    assert counts(script.summary) == {}


# --- forced closing ------------------------------------------------------------------------------

def test_forced_closing_moves_a_recorded_result_to_errored(local):
    script = start_script(local)
    local.register_client("h", "2", "h", "1")
    local.start_testcase(req(KID, tcid="tc", logfilepath="l"))
    local.set_result(req(KID, result=res("passed")))
    local.start_subtest(req(KID, subtcid="st", logfilepath="l"))
    local.start_commonsetup(req(ME, logfilepath="l"))  # the owner's own context stays
    local.stop_open_contexts(ME)
    tc = script.testcases[0]
    assert tc.result.value == "errored" and tc.subtests[0].result.value == "errored"
    assert counts(script.summary) == {"errored": 2}
    assert counts(suite_of(local).summary) == {"errored": 2}
    assert script.summary.total == counted_elements(script)


def test_forced_closing_of_a_common_section_counts_it_once(local):
    script = start_script(local)
    local.register_client("h", "2", "h", "1")
    local.start_commonverify(req(KID, logfilepath="l"))
    local.set_result(req(KID, result=res("passed")))
    local.stop_open_contexts(ME)
    assert script.commonVerify[0].result.value == "errored"
    assert counts(script.summary) == {"errored": 1}


def test_stopping_a_client_keeps_what_it_recorded_counted_once(local):
    script = start_script(local)
    local.register_client("h", "2", "h", "1")
    local.start_testcase(req(KID, tcid="tc", logfilepath="l"))
    local.set_result(req(KID, result=res("failed")))
    local.set_result(req(KID, result=res("passed")))
    local.stop_client("h", "2")
    tc = script.testcases[0]
    assert tc.stoptime is not None and tc.result.value == "passed"
    assert counts(script.summary) == {"passed": 1} == counts(suite_of(local).summary)


# --- refused requests change nothing -------------------------------------------------------------

@pytest.mark.parametrize("result, error", [
    (res(None), "TypeMismatchError"),
    (res(5), "TypeMismatchError"),
    ({"mode": 1, "value": "passed"}, "TypeMismatchError"),
    ({"mode": "auto"}, "MissingArgError"),
    ("passed", "TypeError"),
    (None, "MissingArgError"),  # a nil dictionary is an empty one
    ("absent", "KeyError"),
])
def test_a_bad_result_stores_and_counts_nothing(local, result, error):
    script = start_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.set_result(req(result=res("skipped", "override")))
    args = req() if result == "absent" else req(result=result)
    with pytest.raises(Exception) as got:
        local.set_result(args)
    assert type(got.value).__name__ == error
    tc = script.testcases[0]
    assert (tc.result.value, tc.result.attrs["mode"]) == ("skipped", "override")
    assert counts(script.summary) == {"skipped": 1} == counts(suite_of(local).summary)


@pytest.mark.parametrize("result, error", [(res(None), "TypeMismatchError"), ({}, "KeyError"), (None, "KeyError"),
                                           ([], "TypeError")])
def test_a_bad_result_on_the_test_script_counts_nothing(local, result, error):
    script = start_script(local)
    with pytest.raises(Exception) as got:
        local.set_result(req(result=result))
    assert type(got.value).__name__ == error
    assert counts(script.summary) == {}


def test_a_counter_that_is_not_a_number_fails_before_either_summary_changes(local):
    script = start_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.set_result(req(result=res("passed")))
    suite_of(local).summary.failed = "many"
    with pytest.raises(TypeError):
        local.set_result(req(result=res("failed")))
    tc = script.testcases[0]
    assert tc.result.value == "passed"
    assert counts(script.summary) == {"passed": 1}
    assert suite_of(local).summary.passed == 1 and suite_of(local).summary.failed == "many"


@pytest.mark.parametrize("full", ["script", "suite"])
def test_a_count_that_cannot_be_held_records_nothing(local, full):
    script = start_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    summary = script.summary if full == "script" else suite_of(local).summary
    summary.passed = 2 ** 63 - 1
    with pytest.raises(OverflowError):
        local.set_result(req(result=res("passed")))
    assert script.testcases[0].result.value == ""
    assert counts(script.summary) == ({"passed": 2 ** 63 - 1} if full == "script" else {})
    assert counts(suite_of(local).summary) == ({"passed": 2 ** 63 - 1} if full == "suite" else {})
    with pytest.raises(OverflowError):  # nor another counter: the total has no room either
        local.set_result(req(result=res("failed")))
    summary.passed = 2 ** 63 - 2
    local.set_result(req(result=res("failed")))
    assert script.summary.failed == 1 and suite_of(local).summary.failed == 1


def test_a_count_taken_back_stops_at_zero(local):
    script = start_script(local)
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.set_result(req(result=res("passed")))
    script.summary.passed = 0  # as a summary setter may write it
    local.set_result(req(result=res("failed")))
    assert script.summary.passed == 0 and script.summary.failed == 1


@pytest.mark.parametrize("open_ctx", ["none", "suite", "kivhandler", "handler section"])
def test_a_context_that_cannot_hold_a_result_is_refused(local, open_ctx):
    if open_ctx in ("suite", "handler section"):
        local.start_testsuite(dict(SUITE))
    if open_ctx == "handler section":
        local.start_setuphandler(req(name="sh"))
    if open_ctx == "kivhandler":
        start_script(local)
        local.start_testcase(req(tcid="tc", logfilepath="l"))
        local.start_kivhandler(req(name="k"))
    cur = local._get_current_context("h", "1")
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.set_result(req(result=res("passed")))
    assert got.value.faultCode == 111
    assert f"INVALID_OPERATION. Cannot ' set result ' in {cur}." in got.value.faultString
    # Strict mode does not close the caller for it; lenient mode only warns.
    assert local._get_current_context("h", "1") is cur
    local.set_mode({"mode": "lenient"})
    assert local.set_result(req(result=res("passed"))) is None
    assert counts(suite_of(local).summary) == {}


def test_an_unknown_client_is_refused_before_anything_changes(local):
    script = start_script(local)
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.set_result(req({"clienthost": "h", "pid": "99"}, result=res("passed")))
    assert got.value.faultCode == 108
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.set_sectiontype(req({"clienthost": "h", "pid": "99"}, unittest=True))
    assert got.value.faultCode == 108 and local._unittest is False
    assert counts(script.summary) == {}


# --- end to end ----------------------------------------------------------------------------------

def test_results_over_the_wire_from_a_plain_peer(server, tmp_path):
    log = tmp_path / "run.log"
    log.write_text("")
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.port}/RPC2", allow_none=True)
    p.register_client("h", "1", "none", "0")
    p.start_testsuite(dict(SUITE))
    p.start_jobrun(req())
    p.start_testscript(req(logfilepath=str(log)))
    p.start_testcase(req(tcid="tc", logfilepath=str(log)))
    assert p.set_result(req(result=res("Passed"))) is None
    assert p.set_result(req(result=res("failed", "override"))) is None
    code, text = fault_of(lambda: p.set_result(req(result=res(None))))
    assert code == 1 and text.startswith(f"<class '{ERR}.TypeMismatchError'>:")
    code, text = fault_of(lambda: p.set_result(req()))
    assert code == 1 and text == "<class 'KeyError'>:'result'"
    code, text = fault_of(lambda: p.set_sectiontype(req(unittest="yes")))
    assert code == 1 and "TypeMismatchError" in text
    assert p.set_sectiontype(req(unittest=True)) is None
    assert p.stop_testcase(req(result=res("errored"))) is None
    p.stop_testscript(req())
    # A handler section cannot hold a result: refused in strict mode, and the caller stays.
    p.stop_jobrun(req())
    p.start_setuphandler(req(name="sh"))
    code, text = fault_of(lambda: p.set_result(req(result=res("passed"))))
    assert code == 111 and "Cannot ' set result ' in InfraHandlerSection(" in text
    assert p.get_stack_size(req()) == 2


def test_results_through_kivclient(server):
    c = KivClient(port=server.port, servername="127.0.0.1", ppid="1")
    c.connect()
    c.start_testsuite(name="job1", submitter="s", user="u", archivefile="a")
    with pytest.raises(Exception) as got:
        c.set_result(result={"value": "passed"})  # the suite holds no result
    assert got.value.faultCode == 111 and type(got.value).__name__ == "InvalidOperationError"
    c.set_mode(mode="lenient")
    assert c.set_result(result={"value": "passed"}) is None
    assert c.set_sectiontype(unittest=False) is None


def nonzero(answer):
    return {k: v for k, v in answer.items() if v}


def test_counts_read_back_over_the_wire_after_re_recording_and_forced_closing(server, tmp_path):
    log = str(tmp_path / "run.log")
    open(log, "w").close()
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.port}/RPC2", allow_none=True)
    kid = {"clienthost": "h", "pid": "2"}
    p.register_client("h", "1", "none", "0")
    p.register_client("h", "2", "h", "1")
    p.start_testsuite(dict(SUITE))
    p.start_jobrun(req())
    p.start_testscript(req(kid, logfilepath=log))
    p.start_commonsetup(req(kid, logfilepath=log))
    p.stop_commonsetup(req(kid, result=res("Passed")))
    p.disable_count_common_result_summary(req())
    p.start_commonverify(req(kid, logfilepath=log))
    p.stop_commonverify(req(kid, result=res("passed")))  # stored, no longer counted
    p.start_testcase(req(kid, tcid="a", logfilepath=log))
    p.set_result(req(kid, result=res("passed")))
    p.stop_testcase(req(kid, result=res("failed")))
    assert nonzero(p.get_summary(req(kid))) == {"passed": 1, "failed": 1}
    p.start_testcase(req(kid, tcid="b", logfilepath=log))
    p.set_result(req(kid, result=res("passed")))
    p.stop_open_contexts(req())
    p.stop_jobrun(req())
    assert nonzero(p.get_summary(req())) == {"passed": 1, "failed": 1, "errored": 1}
