"""The init-info and run-info setters and the run-info markers: where each request's keys land in the
tree, and that every refused or failed request leaves the tree as it was. In-process through
KivRunner's methods, and end to end with the interpreter's XML-RPC client and with KivClient."""
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

from tavrin.kivreport.client import KivClient
from faults import fault_of
from elementxml import xml_text
from kivcalls import ERR, SUITE, req


def current(r):
    return r._get_current_context("h", "1")


def open_to(r, depth):
    """Opens contexts for `ME` down to `depth` and returns the run's elements by name."""
    run = {}
    steps = [
        ("suite", lambda: r.start_testsuite(dict(SUITE))),
        ("jobrun", lambda: r.start_jobrun(req())),
        ("script", lambda: r.start_testscript(req(logfilepath="l"))),
        ("testcase", lambda: r.start_testcase(req(tcid="tc", logfilepath="l"))),
        ("subtest", lambda: r.start_subtest(req(subtcid="st", logfilepath="l"))),
        ("section", lambda: r.start_testsegment(req(sectionid="sec", logfilepath="l"))),
        ("step", lambda: r.start_teststage(req(id="1", index="1", logfilepath="l", name="s", continue_=True))),
    ]
    for name, start in steps:
        start()
        run[name] = current(r)
        if name == depth:
            return run
    raise ValueError(depth)


def refused(r, call, operation=None, kind="INVALID_OPERATION"):
    """Runs a request that must be refused: strict mode raises fault 111 naming the current context
    and leaves the caller's contexts open; lenient mode answers None. Returns the strict message."""
    cur = current(r)
    with pytest.raises(xmlrpc.client.Fault) as got:
        call()
    assert got.value.faultCode == 111
    text = got.value.faultString
    if kind == "INVALID_OPERATION":
        assert f"INVALID_OPERATION. Cannot '{operation}' in {cur}." in text
    else:
        assert f"{kind}. The current context {cur} does not have" in text
    assert current(r) is cur
    r.set_mode({"mode": "lenient"})
    assert call() is None
    r.set_mode({"mode": "strict"})
    return text


# --- set_attribute -------------------------------------------------------------------------------

def test_set_attribute_reaches_the_section_and_the_suite(local):
    run = open_to(local, "section")
    assert local.set_attribute(req(description="what", xref={"file": "t.py", "line": 7}, other=1)) is None
    section = run["section"]
    assert (section.description, section.xref.file) == ("what", "t.py")
    local.stop_testsegment(req())
    for _ in ("subtest", "testcase", "script", "jobrun"):
        local._pop_context("h", "1")
    local.set_attribute(req(archivefile="b.zip", mailEnclosures=["m1"]))
    assert run["suite"].archivefile == "b.zip" and list(run["suite"].mailEnclosures) == ["m1"]


def test_set_attribute_in_a_context_without_set_args_is_refused(local):
    run = open_to(local, "jobrun")
    before = xml_text(run["jobrun"])
    refused(local, lambda: local.set_attribute(req(description="x")), " set attribute ")
    assert xml_text(run["jobrun"]) == before


def test_set_attribute_checks_its_keys_in_their_order(local):
    # A wrongly typed key is reported before the missing identity.
    with pytest.raises(Exception) as got:
        local.set_attribute({"mailEnclosures": "one", "clienthost": "h"})
    assert type(got.value).__name__ == "TypeMismatchError" and "mailEnclosures" in str(got.value)


def test_a_failed_set_attribute_changes_nothing(local):
    run = open_to(local, "section")
    before = xml_text(run["section"])
    with pytest.raises(Exception):
        local.set_attribute(req(description="new", xref={"file": 5}))
    assert xml_text(run["section"]) == before


def test_a_result_given_to_set_attribute_is_counted_like_any_other(local):
    run = open_to(local, "testcase")
    local.set_attribute(req(description="d", result={"value": "Failed"}))
    local.set_attribute(req(result={"value": "passed"}))
    summary = run["script"].summary
    assert (run["testcase"].result.value, summary.failed, summary.passed) == ("passed", 0, 1)
    # A bad key elsewhere in the request records no result either.
    with pytest.raises(Exception):
        local.set_attribute(req(result={"value": "errored"}, xref={"file": 5}))
    assert (run["testcase"].result.value, summary.errored, summary.passed) == ("passed", 0, 1)


# --- set_initinfo, set_ancestor_initinfo ----------------------------------------------------------

def test_set_initinfo_fills_the_test_case_record(local):
    run = open_to(local, "testcase")
    local.set_initinfo(req(description="d", swversion="1.2", unknown="ignored"))
    info = run["testcase"].initinfo
    assert (info.description, info.swversion) == ("d", "1.2")


@pytest.mark.parametrize("depth", [None, "section", "step"])
def test_set_initinfo_without_an_initinfo_record_is_refused(local, depth):
    if depth:
        open_to(local, depth)
    text = refused(local, lambda: local.set_initinfo(req(description="d")), kind="NO_INITINFO")
    assert "does not have initinfo section." in text


def test_set_initinfo_on_a_handler_section_fails_as_its_record_has_no_setter(local):
    open_to(local, "suite")
    local.start_setuphandler(req(name="sh"))
    with pytest.raises(AttributeError):
        local.set_initinfo(req(description="d"))


@pytest.mark.parametrize("generations, target", [(0, "subtest"), (1, "testcase"), ("absent", "testcase")])
def test_set_ancestor_initinfo_climbs_the_given_levels(local, generations, target):
    run = open_to(local, "subtest")
    args = req(description="up") if generations == "absent" else req(description="up", generations=generations)
    local.set_ancestor_initinfo(args)
    assert run[target].initinfo.description == "up"
    other = {"subtest": "testcase", "testcase": "subtest"}[target]
    assert run[other].initinfo.description != "up"
    assert not hasattr(run[target].initinfo, "generations")


@pytest.mark.parametrize("generations, failed_at", [(2, 1), (3, 1)])
def test_set_ancestor_initinfo_past_the_top_stops(local, generations, failed_at):
    open_to(local, "suite")  # the suite has no parent
    with pytest.raises(StopIteration) as got:
        local.set_ancestor_initinfo(req(generations=generations, name="x"))
    assert str(got.value) == f"Object: testsuite doesn't have parent on this level, max level reached: {failed_at}"
    assert local._kivreport.testsuite.initinfo.name == "job1"


def test_set_ancestor_initinfo_onto_nothing_and_without_context(local):
    open_to(local, "suite")
    refused(local, lambda: local.set_ancestor_initinfo(req(generations=1, name="x")), kind="NO_INITINFO")
    local.stop_testsuite(req())
    refused(local, lambda: local.set_ancestor_initinfo(req(generations=1, name="x")), kind="NO_INITINFO")


def test_set_ancestor_initinfo_needs_whole_generations(local):
    run = open_to(local, "testcase")
    with pytest.raises(TypeError):
        local.set_ancestor_initinfo(req(generations="1", description="d"))
    assert run["testcase"].initinfo.description != "d"


def test_a_test_scripts_init_info_keeps_what_its_reports_show(local, tmp_path):
    run = open_to(local, "script")
    local.set_initinfo(req(pargs="-x 1", script={"name": "scr.py", "path": "/s/scr.py", "version": "7"}))
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    # From a test case, one level up: only the keys given change.
    local.set_ancestor_initinfo(req(generations=1, pargs="--fast", script={"version": "8"}))
    info = run["script"].initinfo
    want = ("--fast", "scr.py", "/s/scr.py", "8")
    assert (info.pargs, info.script.name, info.script.path, info.script.version) == want
    record = local.get_vanta_resultrecord(run["script"].testcases[0])
    assert (record["script"], record["script_version"]) == ("/s/scr.py", "8")
    local.stop_testcase(req(result={"value": "passed"}))
    local.stop_testscript(req())
    local.generate_xml_reports(req())
    ns = {"": "http://schemas.tavrin.example/xml/schema/kivreport"}
    written = ET.parse(tmp_path / "ResultsDetails.xml").getroot().find(".//testscript/initinfo", ns)
    paths = ("pargs", "script/name", "script/path", "script/version")
    assert tuple(written.findtext(p, namespaces=ns) for p in paths) == want
    local.stop_jobrun(req())
    entry = local.generate_diagnostics_report(req())["jobrun"][0]
    assert (entry["pargs"], entry["name"], entry["path"], entry["version"]) == want
    page = tmp_path / "view.html"
    local.generate_html_logs(req(file=str(page)))
    assert '<h2 class="script-name">scr.py' in page.read_text(encoding="utf-8")


@pytest.mark.parametrize("kw", [{"script": "scr.py"}, {"taskid": 5}, {"pargs": "-x", "script": ["n"]}])
def test_a_bad_test_script_init_info_changes_nothing(local, kw):
    run = open_to(local, "script")
    before = xml_text(run["script"].initinfo)
    with pytest.raises(Exception) as got:
        local.set_initinfo(req(**kw))
    assert type(got.value).__name__ == "TypeMismatchError"
    assert xml_text(run["script"].initinfo) == before


# --- set_runinfo ---------------------------------------------------------------------------------

def test_set_runinfo_fills_the_context_record(local):
    run = open_to(local, "step")
    local.set_runinfo(req(comment="c1", diag="d1", error="e1"))
    ri = run["step"].runinfo
    assert list(ri.comments.items) == ["c1"] and list(ri.diags.items) == ["d1"] and list(ri.errors) == ["e1"]


@pytest.mark.parametrize("depth", [None, "suite", "script"])
def test_set_runinfo_without_a_runinfo_record_is_refused(local, depth):
    if depth:
        open_to(local, depth)
    refused(local, lambda: local.set_runinfo(req(comment="c")), kind="NO_RUNINFO")


def test_a_failed_set_runinfo_records_nothing(local):
    run = open_to(local, "testcase")
    before = xml_text(run["testcase"].runinfo)
    with pytest.raises(Exception) as got:
        local.set_runinfo(req(comment="kept?", userField="not a dictionary"))
    assert type(got.value).__name__ == "TypeMismatchError"
    assert xml_text(run["testcase"].runinfo) == before


def test_a_section_handler_keeps_one_runinfo_record(local):
    run = open_to(local, "section")
    local.start_kivhandler(req(name="k"))
    handler = current(local)
    assert handler.runinfo is None
    local.set_runinfo(req(comment="first"))
    record = handler.runinfo
    local.pause(req(condition="c1", pausefile="p1"))
    local.pause(req(condition="c2", pausefile="p2"))
    local.unpause(req())
    # The record made first is kept, with every marker it was given.
    assert handler.runinfo is record and list(record.comments.items) == ["first"]
    assert [(p.condition, p.isstopped()) for p in record.pauses] == [("c1", False), ("c2", True)]
    assert run["section"].runinfo.pauses == []


def test_a_failed_marker_gives_a_section_handler_no_record(local):
    open_to(local, "section")
    local.start_kivhandler(req(name="k"))
    with pytest.raises(Exception):
        local.set_runinfo(req(pause="not a dictionary"))
    assert current(local).runinfo is None


@pytest.mark.parametrize("depth", ["testcase", "subtest"])
def test_markers_for_a_test_handler_are_refused_not_dropped(local, depth):
    open_to(local, depth)
    local.start_kivhandler(req(name="k"))
    refused(local, lambda: local.pause(req(condition="c", pausefile="p")), kind="NO_RUNINFO")
    refused(local, lambda: local.set_runinfo(req(comment="c")), kind="NO_RUNINFO")
    assert current(local).runinfo is None


# --- the suite's package tree and summaries ---------------------------------------------------------

def test_set_brix_and_add_brix_packages_fill_the_suite_tree(local):
    run = open_to(local, "suite")
    local.set_brix(req(path="/brix", version="3.1"))
    local.add_brix_packages(req(packages=[["core", "1.0"], ("net", "2.0")]))
    local.add_brix_packages(req(packages=[["ui", "0.1"]]))
    brix = run["suite"].initinfo.brix
    assert (brix.path, brix.version) == ("/brix", "3.1")
    assert [(p.name, p.version) for p in brix.packages] == [("core", "1.0"), ("net", "2.0"), ("ui", "0.1")]


def test_brix_requests_outside_the_suite_are_refused(local):
    run = open_to(local, "script")
    brix = run["suite"].initinfo.brix
    before = xml_text(brix)
    refused(local, lambda: local.set_brix(req(path="/x")), " set brix ")
    refused(local, lambda: local.add_brix_packages(req(packages=[["a", "1"]])), " set brix ")
    assert xml_text(brix) == before


@pytest.mark.parametrize("packages, error", [
    ([["a", "1"], ["b"]], "TypeMismatchError"),
    ([["a", "1"], ["b", 2]], "TypeMismatchError"),
    ("a,1", "TypeMismatchError"),
    ("absent", "MissingArgError"),
])
def test_bad_packages_add_none(local, packages, error):
    run = open_to(local, "suite")
    args = req() if packages == "absent" else req(packages=packages)
    with pytest.raises(Exception) as got:
        local.add_brix_packages(args)
    assert error in type(got.value).__name__
    assert list(run["suite"].initinfo.brix.packages) == []


@pytest.mark.parametrize("depth", ["suite", "script"])
def test_set_summary_overwrites_the_counters(local, depth):
    run = open_to(local, depth)
    local.set_summary(req(passed=4, failed="2", unknown=" 1"))
    summary = run[depth].summary
    assert (summary.passed, summary.failed, summary.unknown, summary.total) == (4, 2, 1, 7)


def test_a_failed_set_summary_changes_no_counter(local):
    run = open_to(local, "script")
    with pytest.raises(Exception) as got:
        local.set_summary(req(passed=4, failed="two"))
    assert type(got.value).__name__ == "TypeMismatchError"
    assert run["script"].summary.passed == 0 and run["script"].summary.failed == 0


def int_or_none(text):
    """What int() makes of `text`, or None when it refuses it or the number needs more than 64 bits."""
    try:
        n = int(text)
    except ValueError:
        return None
    return n if -2 ** 63 <= n < 2 ** 63 else None


DECIMAL_TEXTS = [
    # signs: one at most, before the digits
    "+-5", "-+5", "--5", "++5", "+5", "-5", " - 5", "5-", "+", "-", "",
    # blanks: the six ASCII ones and those of other scripts, around the number only
    " 5 ", "\t5\n", "\v5\f\r", "\xa05\u3000", "\x855", "\u2028 7 \u2029", "1 0", " ",
    "\x1c5", "5\x1f", "5\x00", "\x7f5",
    # underscores: single ones between two digits
    "1_000", "-1_0", "0_0", "_1", "1_", "1__0", "+_1", "1_ ", "\u0e53_3", "\u0661_\u0662",
    # digits of other scripts, and what only looks like a digit
    "\u0661\u0662", "\uff15", "+\uff15", "\U0001d7ce", "\U0001fbf9", "\u00b2", "\u2070", "\u2460",
    # other forms int() reads only with another base, or not at all
    "0x10", "0b1", "1e3", "1.0", "00", "-0", "007",
    # 64 bits
    str(2 ** 63 - 1), str(-2 ** 63), str(2 ** 63), str(-2 ** 63 - 1), " +0_" + "9" * 30,
]


@pytest.mark.parametrize("text", DECIMAL_TEXTS, ids=ascii)
def test_set_summary_reads_decimal_text_as_int_does(local, text):
    run = open_to(local, "script")
    expected = int_or_none(text)
    if expected is None:
        with pytest.raises(Exception) as got:
            local.set_summary(req(passed=text))
        assert type(got.value).__name__ == "TypeMismatchError"
        assert run["script"].summary.passed == 0
    else:
        local.set_summary(req(passed=text))
        assert run["script"].summary.passed == expected


def test_every_digit_and_blank_that_int_reads_is_read(local):
    run = open_to(local, "script")
    digits = [c for c in map(chr, range(0x80, 0x110000)) if c.isdecimal()]
    blanks = [c for c in map(chr, range(0x7F, 0x110000)) if c.isspace()]
    assert len(digits) > 600 and len(blanks) > 5
    for c in digits:
        local.set_summary(req(passed="1" + c))
        assert run["script"].summary.passed == int("1" + c), ascii(c)
    for c in blanks:
        local.set_summary(req(passed=c + "-7" + c))
        assert run["script"].summary.passed == -7 == int(c + "-7" + c), ascii(c)


def test_set_summary_keeps_the_total_within_what_a_count_holds(local):
    run = open_to(local, "script")
    summary = run["script"].summary
    local.set_summary(req(passed=2 ** 63 - 1, failed=-5))
    with pytest.raises(Exception) as got:
        local.set_summary(req(failed=2 ** 63 - 1))
    assert type(got.value).__name__ == "TypeMismatchError" and "within 64 bits" in str(got.value)
    assert (summary.passed, summary.failed, summary.total) == (2 ** 63 - 1, -5, 2 ** 63 - 6)
    with pytest.raises(Exception):
        local.set_summary(req(failed=1, passx=str(2 ** 63 - 1)))   # together they pass 64 bits
    assert (summary.passed, summary.failed, summary.passx) == (2 ** 63 - 1, -5, 0)
    local.set_summary(req(passed=0, failed=2 ** 63 - 1))           # room made by the same call
    assert summary.total == 2 ** 63 - 1 and summary.success_rate == 0.0


def test_summary_totals_and_rates_never_wrap():
    from tavrin.kivreport.results.summary import Summary
    s = Summary()
    s.passed = s.failed = 2 ** 63 - 1   # direct assignments are not checked
    assert s.total == pytest.approx(2.0 ** 64) and s.success_rate == pytest.approx(50.0)
    root = ET.Element("p")
    s.generate_resultsonly_dom(root)
    shown = {e.tag: e.text for e in root}
    assert shown["total"] == str(2 ** 64 - 2) and float(shown["success_rate"]) == pytest.approx(50.0)
    assert "<total>18446744073709551614</total>" in xml_text(s)


def test_set_summary_in_a_test_case_is_refused(local):
    run = open_to(local, "testcase")
    refused(local, lambda: local.set_summary(req(passed=1)), " set summary ")
    assert run["script"].summary.total == 0 and run["suite"].summary.total == 0


# --- markers -------------------------------------------------------------------------------------

def test_checkpoints_accumulate_in_sections_of_every_kind(local):
    run = open_to(local, "script")
    local.start_commonsetup(req(logfilepath="l"))
    local.add_checkpoint(req(name="cp", result="Passed", extra="ignored"))
    local.add_checkpoint(req(name="cp", result="failed"))
    common = current(local)
    assert [(c.name, c.result) for c in common.checkpoints] == [("cp", "Passed"), ("cp", "failed")]
    assert run["script"].summary.total == 0  # a checkpoint's result counts nowhere


@pytest.mark.parametrize("args, error", [({"name": "cp"}, "MissingArgError"),
                                         ({"name": "cp", "result": 1}, "TypeMismatchError")])
def test_a_bad_checkpoint_adds_none(local, args, error):
    run = open_to(local, "section")
    with pytest.raises(Exception) as got:
        local.add_checkpoint(req(**args))
    assert type(got.value).__name__ == error and list(run["section"].checkpoints) == []


def test_a_checkpoint_outside_a_section_is_refused(local):
    run = open_to(local, "testcase")
    refused(local, lambda: local.add_checkpoint(req(name="cp", result="passed")), " add checkpoint ")
    assert not hasattr(run["testcase"], "checkpoints") or list(run["testcase"].checkpoints) == []


def test_markers_land_in_the_context_runinfo(local):
    run = open_to(local, "testcase")
    local.add_userfield(req(name="owner", value="me"))
    local.abort(req(condition="crash", abortfile="/core"))
    local.pause(req(condition="wait", pausefile="/p"))
    ri = run["testcase"].runinfo
    assert [(u.attrs["name"], u.value) for u in ri.userfields] == [("owner", "me")]
    assert (ri.abort.condition, ri.abort.abortfile) == ("crash", "/core")
    assert [(p.condition, p.pausefile, p.isstopped()) for p in ri.pauses] == [("wait", "/p", False)]
    local.unpause(req())
    assert ri.pauses[0].isstopped()


@pytest.mark.parametrize("call, operation", [
    (lambda r: r.add_userfield(req(name="n", value="v")), " add userfield "),
    (lambda r: r.abort(req(condition="c", abortfile="f")), " abort "),
    (lambda r: r.pause(req(condition="c", pausefile="f")), " pause "),
    (lambda r: r.unpause(req()), " unpause "),
])
@pytest.mark.parametrize("depth", [None, "suite", "script"])
def test_markers_without_a_runinfo_field_are_refused(local, call, operation, depth):
    if depth:
        open_to(local, depth)
    text = refused(local, lambda: call(local), operation)
    if depth is None:
        assert text.endswith(f"Cannot '{operation}' in None.")


@pytest.mark.parametrize("call, missing", [
    (lambda r: r.add_userfield(req(name="n")), "value"),
    (lambda r: r.abort(req(abortfile="f")), "condition"),
    (lambda r: r.pause(req(condition="c")), "pausefile"),
])
def test_markers_check_their_keys_first(local, call, missing):
    run = open_to(local, "testcase")
    before = xml_text(run["testcase"].runinfo)
    with pytest.raises(Exception) as got:
        call(local)
    assert type(got.value).__name__ == "MissingArgError" and missing in str(got.value)
    assert xml_text(run["testcase"].runinfo) == before


@pytest.mark.parametrize("args, expected", [({}, ("", "")), ({"time": "12:00", "type": "SIGTERM"}, ("12:00", "SIGTERM"))])
def test_abort_testsuite_records_the_suite_abort(local, args, expected):
    run = open_to(local, "suite")
    local.abort_testsuite(req(**args))
    halt = run["suite"].abort
    assert type(halt).__name__ == "TSHalt" and (halt.time, halt.type) == expected
    assert ET.fromstring(xml_text(halt)).tag == "abort"


def test_abort_testsuite_outside_the_suite_is_refused(local):
    run = open_to(local, "script")
    refused(local, lambda: local.abort_testsuite(req(type="x")), " abort testsuite ")
    local.stop_testscript(req())
    local.stop_jobrun(req())
    with pytest.raises(Exception) as got:
        local.abort_testsuite(req(time=5))
    assert type(got.value).__name__ == "TypeMismatchError"
    assert run["suite"].abort is None


@pytest.mark.parametrize("given, stored", [("absent", "testcase"), ("testcase", "testcase"), ("section", "section")])
def test_script_handlers_are_appended_in_call_order(local, given, stored):
    run = open_to(local, "script")
    args = req(name="h1", criteria="failed") if given == "absent" else req(name="h1", criteria="failed", type=given)
    local.add_testscript_kivhandler(args)
    local.add_testscript_kivhandler(req(name="h1", criteria="any", type="section"))
    handlers = run["script"].initinfo.kivhandlers
    assert [(h.name, h.criteria, h.type) for h in handlers] == [("h1", "failed", stored), ("h1", "any", "section")]


@pytest.mark.parametrize("kind", ["Section", "suite", None])
def test_a_script_handler_of_another_type_is_refused_with_its_option_error(local, kind):
    run = open_to(local, "script")
    with pytest.raises(xmlrpc.client.Fault) as got:
        local.add_testscript_kivhandler(req(name="h", criteria="c", type=kind))
    assert got.value.faultCode == 104
    assert list(run["script"].initinfo.kivhandlers) == []


def test_a_script_handler_outside_a_script_is_refused(local):
    open_to(local, "testcase")
    refused(local, lambda: local.add_testscript_kivhandler(req(name="h", criteria="c")),
            "add testscript kivhandler")


# --- end to end ----------------------------------------------------------------------------------

def test_setters_and_markers_over_the_wire(server, tmp_path):
    log = tmp_path / "run.log"
    log.write_text("")
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.port}/RPC2", allow_none=True)
    p.register_client("h", "1", "none", "0")
    p.start_testsuite(dict(SUITE))
    assert p.set_brix(req(path="/b")) is None
    assert p.add_brix_packages(req(packages=[["a", "1"]])) is None
    assert p.abort_testsuite(req()) is None
    assert p.set_summary(req(passed="2")) is None
    p.start_jobrun(req())
    p.start_testscript(req(logfilepath=str(log)))
    assert p.add_testscript_kivhandler(req(name="h", criteria="c")) is None
    assert fault_of(lambda: p.add_testscript_kivhandler(req(name="h", criteria="c", type="x")))[0] == 104
    p.start_testcase(req(tcid="tc", logfilepath=str(log)))
    for call in (lambda: p.add_userfield(req(name="n", value="v")), lambda: p.abort(req(condition="c", abortfile="f")),
                 lambda: p.pause(req(condition="c", pausefile="f")), lambda: p.unpause(req()),
                 lambda: p.set_runinfo(req(comment="c")), lambda: p.set_initinfo(req(description="d")),
                 lambda: p.set_ancestor_initinfo(req(generations=0, description="d")),
                 lambda: p.set_attribute(req(description="d"))):
        assert call() is None
    code, text = fault_of(lambda: p.set_ancestor_initinfo(req(generations=9)))
    assert code == 1 and text == ("<class 'StopIteration'>:Object: testcase doesn't have parent on this level, "
                                  "max level reached: 4")
    code, text = fault_of(lambda: p.add_checkpoint(req(name="cp")))
    assert code == 1 and text.startswith(f"<class '{ERR}.MissingArgError'>:")
    code, text = fault_of(lambda: p.add_checkpoint(req(name="cp", result="passed")))
    assert code == 111 and "Cannot ' add checkpoint ' in Testcase(id=tc)." in text
    assert fault_of(lambda: p.set_summary({"clienthost": "h", "pid": "7", "passed": 1}))[0] == 108
    # The test-management package imports here, so its setters are served (their absence is tested
    # with a server whose import of it fails).
    assert p.set_vanta(req(dnsname="x")) is None
    assert p.get_stack_size(req()) == 4


def test_setters_through_kivclient(server, tmp_path):
    log = tmp_path / "k.log"
    log.write_text("")
    c = KivClient(port=server.port, servername="127.0.0.1", ppid="1")
    c.connect()
    c.start_testsuite(name="job1", submitter="s", user="u", archivefile="a")
    c.start_jobrun()
    c.start_testscript(logfilepath=str(log))
    c.start_commonsetup(logfilepath=str(log))
    assert c.add_checkpoint(name="cp", result="passed") is None
    assert c.add_userfield(name="n", value="v") is None
    with pytest.raises(Exception) as got:
        c.set_summary(passed=1)
    assert type(got.value).__name__ == "InvalidOperationError" and got.value.faultCode == 111
