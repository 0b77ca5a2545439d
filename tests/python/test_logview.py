"""The HTML log view: a scripted run through a real server whose sections write to a task log, the
page written by generate_html_logs and read back (slices, results, escaping), the page dictionary
that the template receives, log slices of files that are not as they should be, and the requests
that must fail without leaving a file."""
import datetime
import os
import re
import xmlrpc.client

import jinja2
import markupsafe
import pytest

import tavrin.results as results
from logview_page import capturing_environment, figures, parse, sections_of, entries_of
from tavrin.kivreport.client import KivClient
from tavrin.kivreport.logview import logviewbuilder
from tavrin.log import TaskLogHandler
from kivcalls import proxy, req

MARKUP = '<script>document.title="injected"</script><img src=x onerror="document.title=1">'


class RunLog:
    """The task log that a scripted run's processes write through the family's task-log handler;
    remembers what each section said, and the bytes each section's slice must hold."""

    def __init__(self, path):
        self.path = str(path)
        self.logger = logging_logger = __import__("logging").getLogger("kivtest.script.%d" % id(self))
        self.handler = TaskLogHandler(self.path)
        logging_logger.addHandler(self.handler)
        logging_logger.setLevel("INFO")
        logging_logger.propagate = False
        self.said = {}

    def say(self, section, message):
        self.logger.info(message)
        self.said.setdefault(section, []).append(message)

    def close(self):
        self.logger.removeHandler(self.handler)
        self.handler.close()


@pytest.fixture
def runlog(tmp_path):
    log = RunLog(tmp_path / "run.log")
    yield log
    log.close()


def play(c, log):
    """A test script with a common setup (one subsection), a common verify, two test cases (the
    second named with markup) with sections and steps, a subtest and a common cleanup; every level
    writes to the run log. Leaves the client's current context at the test suite."""
    p = log.path
    c.start_testsuite(name="nightly", submitter="s", user="u", archivefile="a")
    c.start_jobrun()
    c.start_testscript(logfilepath=p, taskid="T-1")
    log.say(None, "script starts")
    c.start_commonsetup(logfilepath=p)
    c.start_commonsubsegment(name="connect", logfilepath=p)
    log.say("connect", "connecting to the device")
    c.stop_commonsubsegment(result={"value": "passed"})
    c.stop_commonsetup(result={"value": "passed"})
    c.start_commonverify(logfilepath=p)
    log.say(None, "verify output is shown nowhere")
    c.stop_commonverify()
    c.start_testcase(tcid="tc1", logfilepath=p)
    c.start_testsegment(sectionid="setup", logfilepath=p)
    log.say("setup", "tc1 setup begins")
    c.start_teststage(id="1", index="1", logfilepath=p, name="first step", continue_=False)
    log.say("setup", "step output\r\nover two lines")
    c.stop_teststage(result={"value": "passed"})
    c.stop_testsegment(result={"value": "passed"})
    c.start_subtest(subtcid="st1", logfilepath=p)
    log.say(None, "a subtest writes outside every section")
    c.stop_subtest(result={"value": "passed"})
    c.stop_testcase(result={"value": "passed"})
    c.start_testcase(tcid="tc2", name=MARKUP, logfilepath=p)
    c.start_testsegment(sectionid="section", logfilepath=p)
    log.say("section", "<b>not bold</b> & so on, caf\u00e9 \u2603")
    c.start_teststage(id="2", index="1", logfilepath=p, name=MARKUP, continue_=False)
    log.say("section", "a step of the markup test case")
    c.stop_teststage(result={"value": "failed"})
    c.stop_testsegment(result={"value": "failed"})
    c.stop_testcase(result={"value": "failed"})
    c.start_commoncleanup(logfilepath=p)
    c.start_commonsubsegment(name="disconnect", logfilepath=p)
    log.say("disconnect", "bye")
    c.stop_commonsubsegment(result={"value": "passed"})
    c.stop_commoncleanup()
    c.stop_testscript()
    c.stop_jobrun()


def expected_text(messages):
    return [m.replace("\r\n", "\n") for m in messages]


def check_scripted_page(page, log):
    tests = entries_of(page)
    # One entry per common setup, test case and common cleanup, in that order; no common verify.
    assert list(tests) == ["commonSetup", "tc1", "tc2: " + MARKUP, "commonCleanup"]
    shown = {}
    for name, test in tests.items():
        for section, result, note, text in sections_of(test):
            assert note is None, (name, section, note)
            shown[section] = (result, text)
    assert {k: v[0] for k, v in shown.items()} == {"connect": "passed", "setup": "passed",
                                                   "section": "failed", "disconnect": "passed"}
    for section, (_, text) in shown.items():
        for message in expected_text(log.said[section]):
            assert message in text, (section, text)
        for other, messages in log.said.items():
            if other != section:
                for message in expected_text(messages):
                    assert message not in text, (section, other)
        assert "\r" not in text
    assert page.find(cls="script-id").text() == "(T-1)"


def test_a_scripted_run_through_the_server_is_shown_section_by_section(server, runlog, tmp_path):
    c = KivClient(port=server.port, servername="127.0.0.1", ppid="1")
    c.connect()
    play(c, runlog)
    out = tmp_path / "view" / "logs.html"
    out.parent.mkdir()
    assert c.generate_html_logs(file=str(out)) is None
    c.stop_testsuite()
    text = out.read_text(encoding="utf-8")
    page = parse(text)
    check_scripted_page(page, runlog)
    # Client texts reach the page as text only.
    assert MARKUP not in text and str(markupsafe.escape(MARKUP)) in text
    assert not page.find_all(tag="script") and not page.find_all(tag="img") and not page.find_all(tag="b")
    # Every section's slice is exactly its bytes of the log, decoded.
    with open(runlog.path, "rb") as f:
        raw = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
    for test in entries_of(page).values():
        for _, _, _, shown in sections_of(test):
            assert shown and shown in raw
    got = figures(page)
    assert got["run-date"] == datetime.date.today().isoformat()
    # The failed test case is counted into the suite's summary by the stop request that carried it.
    assert (got["overall-result"], got["total-fail"]) == ("FAILED", "1")


# --- the page dictionary ---------------------------------------------------------------------------

@pytest.fixture
def captured(monkeypatch):
    """Replaces the template with one that keeps the variables it is rendered with: `captured[-1]`."""
    seen = []
    monkeypatch.setattr(jinja2, "Environment", capturing_environment(seen))
    return seen


def start_run(r, log):
    r.start_testsuite(req(name="nightly", submitter="s", user="u", archivefile="a"))
    r.start_jobrun(req())
    r.start_testscript(req(logfilepath=log, taskid="T-9"))
    return r._kivreport.testsuite


def write(path, data):
    with open(path, "ab") as f:
        f.write(data)


def test_the_page_dictionary_holds_the_documented_keys_in_order(local, tmp_path, captured):
    log = str(tmp_path / "run.log")
    write(log, b"before\n")
    suite = start_run(local, log)
    local.start_commonsetup(req(logfilepath=log))
    local.stop_commonsetup(req())
    local.start_commonmodify(req(logfilepath=log))
    local.stop_commonmodify(req())
    local.start_testcase(req(tcid="tc1", name="tc1", logfilepath=log))
    local.start_testsegment(req(sectionid="setup", logfilepath=log))
    write(log, b"one line, no line feed")
    local.stop_testsegment(req(result={"value": "passed"}))
    local.start_testsegment(req(sectionid="section", logfilepath=log))
    write(log, b"a\nb\nc\n")
    local.stop_testsegment(req())
    local.stop_testcase(req(result={"value": "passed"}))
    local.start_testcase(req(tcid="tc2", name="Login", logfilepath=log))
    tc2 = suite.jobrun.testscripts[0].testcases[1]
    tc2.initinfo.swversion, tc2.initinfo.hwversion = "1.0", None
    tc2.initinfo.fwversion, tc2.initinfo.tstversion = "none", ""
    local.stop_testcase(req())
    local.stop_testscript(req())
    local.stop_jobrun(req())
    suite.jobrun.stoptime = datetime.datetime(2024, 12, 31, 23, 59, 59, 500000)
    suite.jobrun.runtime = datetime.timedelta(days=2, seconds=3725, microseconds=7)
    assert logviewbuilder.generate_html(suite) == "page"
    page = captured[-1]
    assert list(page) == ["testscripts", "context", "runtime", "date", "overall_result", "total_pass",
                          "total_fail", "end_time"]
    assert page["context"] is suite
    assert page["runtime"] == "2 days, 1:02:05.000007"
    assert page["date"] == "2024-12-31"
    assert page["end_time"] == datetime.datetime(2025, 1, 1, 0, 0, 0)
    (script,) = page["testscripts"]
    assert list(script) == ["name", "id", "runtime", "initinfo", "testcases"]
    assert script["id"] == "T-9" and script["initinfo"] is suite.jobrun.testscripts[0].initinfo
    setup, tc1, login = script["testcases"]  # the common modify section has no entry
    assert (setup["display_name"], setup["initinfo"], "metadata" in setup) == ("commonSetup", None, False)
    assert list(tc1) == ["name", "id", "result", "runtime", "initinfo", "sections", "metadata", "display_name"]
    assert (tc1["display_name"], tc1["result"]) == ("tc1", "passed")
    assert login["display_name"] == "tc2: Login" and login["initinfo"] is tc2.initinfo
    assert login["metadata"] == {"swversion": "1.0", "tstwversion": ""}
    assert list(login["metadata"]) == ["swversion", "tstwversion"]
    first, second = tc1["sections"]
    assert list(first) == ["data", "result", "logs"]
    assert first["data"] is suite.jobrun.testscripts[0].testcases[0].sections[0]
    assert first["logs"] == {"data": "one line, no line feed", "height": 28, "note": ""}
    assert (second["result"], second["logs"]["data"], second["logs"]["height"]) == ("", "a\nb\nc\n", 70)


@pytest.mark.parametrize("counts, expected", [
    ({}, "passed"),
    ({"errored": 2, "skipped": 1}, "errored"),
    ({"failed": 1}, "failed"),
    ({"skipped": 3}, "skipped"),
    ({"blocked": 1, "skipped": 1}, "blocked"),
    ({"aborted": 1, "failed": 5}, "aborted"),
    ({"passed": 4, "passx": 1, "unknown": 2, "never_ran": 3}, "passed"),
])
def test_overall_result_and_totals_from_the_suite_summary(local, tmp_path, captured, counts, expected):
    suite = start_run(local, str(tmp_path / "run.log"))
    for name, n in counts.items():
        setattr(suite.summary, name, n)
    rolled = results.Passed
    for name, value in (("failed", results.Failed), ("errored", results.Errored), ("aborted", results.Aborted),
                        ("blocked", results.Blocked), ("skipped", results.Skipped)):
        if counts.get(name):
            rolled = rolled + value
    got = logviewbuilder.get_overall_result(suite.summary)
    assert got is rolled and str(got) == expected
    assert logviewbuilder.get_overall_result(summary=suite.summary) is rolled
    logviewbuilder.generate_html(context=suite)
    page = captured[-1]
    assert page["overall_result"] == expected.upper()
    assert page["total_pass"] == counts.get("passed", 0) + counts.get("passx", 0)
    assert page["total_fail"] == sum(counts.get(k, 0) for k in ("failed", "errored", "aborted", "blocked"))


class InProcess:
    """The client face over a server object used in-process: keyword calls, the caller's identity added."""

    def __init__(self, runner):
        self.runner = runner

    def __getattr__(self, name):
        return lambda **kw: getattr(self.runner, name)(req(**kw))


def test_totals_and_overall_result_come_from_the_counted_summary(local, runlog, captured):
    play(InProcess(local), runlog)
    suite = local._kivreport.testsuite
    logviewbuilder.generate_html(suite)
    page, summary = captured[-1], suite.summary
    assert summary.failed == 1 and summary.passed >= 1
    assert page["overall_result"] == "FAILED"
    assert page["total_pass"] == summary.passed + summary.passx
    assert page["total_fail"] == summary.failed + summary.errored + summary.aborted + summary.blocked


def test_markup_in_every_client_text_reaches_the_page_as_text(local, tmp_path):
    log = str(tmp_path / "run.log")
    write(log, b"")
    mark = lambda what: MARKUP.replace("injected", what)  # noqa: E731
    local.start_testsuite(req(name=mark("suite"), submitter="s", user="u", archivefile="a"))
    local.start_jobrun(req())
    local.start_testscript(req(logfilepath=log, taskid=mark("taskid")))
    local.start_commonsetup(req(logfilepath=log, description=mark("description")))
    local.start_commonsubsegment(req(name=mark("subsection"), logfilepath=log))
    write(log, mark("log").encode())
    local.stop_commonsubsegment(req(result={"value": mark("result")}))
    local.stop_commonsetup(req())
    local.start_testcase(req(tcid=mark("tcid"), name=mark("name"), logfilepath=log, description=mark("d")))
    local.stop_testcase(req())
    local.stop_testscript(req())
    local.stop_jobrun(req())
    suite = local._kivreport.testsuite
    suite.jobrun.testscripts[0].initinfo.script.name = mark("script")
    text = logviewbuilder.generate_html(suite)
    page = parse(text)
    assert not page.find_all(tag="script") and not page.find_all(tag="img")
    shown = page.text()
    for what in ("taskid", "subsection", "log", "result", "tcid", "name", "script"):
        assert mark(what) in shown, what
    assert "<script" not in text


@pytest.mark.parametrize("collecting", [True, False])
def test_texts_shaped_like_a_slice_placeholder_stay_text_and_collection_is_as_before(local, tmp_path, collecting):
    import gc
    log = str(tmp_path / "run.log")
    fake = "<\x00log-slice-1-2:0\x00>"
    write(log, b"")
    suite = start_run(local, log)
    local.start_testcase(req(tcid="tc1", name=fake, logfilepath=log))
    local.start_testsegment(req(sectionid="first", logfilepath=log))
    write(log, fake.encode() + b" first\n")
    local.stop_testsegment(req())
    local.start_testsegment(req(sectionid="second", logfilepath=log))
    write(log, b"second\n")
    local.stop_testsegment(req())
    local.stop_testcase(req())
    local.stop_testscript(req())
    local.stop_jobrun(req())
    (gc.enable if collecting else gc.disable)()
    try:
        text = logviewbuilder.generate_html(suite)
        assert gc.isenabled() == collecting
    finally:
        gc.enable()
    escaped = str(markupsafe.escape(fake))
    assert "\x00" not in text.replace(escaped, "")
    assert text.count(escaped) == 2 and escaped + " first\n</pre>" in text and "\nsecond\n</pre>" in text


# --- log slices that are not as they should be ------------------------------------------------------

def one_section_run(r, log, content=b"", stop=True):
    suite = start_run(r, log)
    r.start_testcase(req(tcid="tc1", logfilepath=log))
    r.start_testsegment(req(sectionid="setup", logfilepath=log))
    if content:
        write(log, content)
    if stop:
        r.stop_testsegment(req())
    return suite, suite.jobrun.testscripts[0].testcases[0].sections[0]


def only_section(page):
    ((_, test),) = [(k, v) for k, v in entries_of(page).items()]
    ((_, _, note, text),) = sections_of(test)
    return note, text


def test_log_bytes_are_decoded_with_replacement_as_the_interpreter_does(local, tmp_path):
    import random
    rng = random.Random(17)
    alphabet = [b"a", b"\n", b"\r", b"\r\n", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\x80", b"\xc3",
                b"\xe2\x82", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xff", b"\x00", b"<", b"&"]
    data = b"".join(rng.choice(alphabet) for _ in range(4000))
    log = str(tmp_path / "bin.log")
    write(log, b"x")
    suite, _ = one_section_run(local, log, data)
    note, text = only_section(parse(logviewbuilder.generate_html(suite)))
    expected = data.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
    assert note is None and text == expected


def test_a_section_never_stopped_shows_the_log_to_its_current_end(local, tmp_path):
    log = str(tmp_path / "run.log")
    write(log, b"earlier\n")
    suite, section = one_section_run(local, log, b"first\n", stop=False)
    write(log, b"written after the view was asked for once\n")
    assert section.logfile.attrs["size"] == -1
    note, text = only_section(parse(logviewbuilder.generate_html(suite)))
    assert (note, text) == (None, "first\nwritten after the view was asked for once\n")


@pytest.mark.parametrize("spoil, note_part", [
    (lambda log: os.remove(log), "cannot be read"),
    (lambda log: (os.remove(log), os.mkdir(log)), "not a regular file"),
    (lambda log: (os.remove(log), os.mkfifo(log)), "not a regular file"),
    (lambda log: open(log, "wb").close(), "past the end"),  # truncated after the run
])
def test_a_log_that_cannot_be_read_gives_an_empty_slice_with_a_note(local, tmp_path, spoil, note_part):
    log = str(tmp_path / "run.log")
    write(log, b"0123456789")
    suite, _ = one_section_run(local, log, b"the section's output\n")
    spoil(log)
    note, text = only_section(parse(logviewbuilder.generate_html(suite)))
    assert text == "" and note_part in note


@pytest.mark.parametrize("begin, size, text, noted", [
    ("2", "3", "234", False),
    (2, 100, "23456789", False),
    ("two", 3, "", True),
    (0, 1.5, "", True),
])
def test_slice_bounds_as_integers_or_decimal_text(local, tmp_path, begin, size, text, noted):
    log = str(tmp_path / "run.log")
    write(log, b"0123456789")
    suite, section = one_section_run(local, log)
    section.logfile.attrs["begin"], section.logfile.attrs["size"] = begin, size
    note, shown = only_section(parse(logviewbuilder.generate_html(suite)))
    assert shown == text and (note is not None) == noted


MANY_LOGS = r"""
import os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
from tavrin.kivreport.kivrunner import KivRunner
d, cases = sys.argv[1], int(sys.argv[2])
me = {"clienthost": "h", "pid": "1"}
r = KivRunner(d, "task.log")
r.register_client("h", "1", "none", "0")
r.start_testsuite(dict(me, name="n", submitter="s", user="u", archivefile="a"))
r.start_jobrun(dict(me))
open(os.path.join(d, "script.log"), "w").close()
r.start_testscript(dict(me, logfilepath=os.path.join(d, "script.log"), taskid="T"))
for c in range(cases):
    log = os.path.join(d, "tc%d.log" % c)
    open(log, "w").close()
    r.start_testcase(dict(me, tcid="tc%d" % c, logfilepath=log))
    r.start_testsegment(dict(me, sectionid="section", logfilepath=log))
    with open(log, "a") as f:
        f.write("output of tc%d\n" % c)
    r.stop_testsegment(dict(me, result={"value": "passed"}))
    r.stop_testcase(dict(me, result={"value": "passed"}))
r.stop_testscript(dict(me))
r.stop_jobrun(dict(me))
r.generate_html_logs(dict(me, file=os.path.join(d, "page.html")))
"""


def test_every_slice_shows_when_log_files_outnumber_the_descriptors(tmp_path):
    # One log file per test case, far more than the 64 descriptors the process may hold.
    import subprocess
    import sys
    cases = 600
    subprocess.run([sys.executable, "-c", MANY_LOGS, str(tmp_path), str(cases)], check=True, timeout=300)
    tests = entries_of(parse((tmp_path / "page.html").read_text(encoding="utf-8")))
    assert len(tests) == cases
    for c in range(cases):
        assert sections_of(tests["tc%d" % c]) == [("section", "passed", None, "output of tc%d\n" % c)]


def test_the_page_is_what_the_template_renders_from_plain_texts(local, tmp_path):
    """The slices reach the template escaped natively, as markup; the page is byte for byte the one
    the template renders from the decoded slices as plain texts, which Jinja2 escapes itself."""
    log = str(tmp_path / "run.log")
    write(log, b"x")
    suite, section = one_section_run(local, log, b"")
    chunks = [b"<b>&amp;</b> 'q' \"qq\" caf\xc3\xa9 \xe2\x98\x83\r\n", b"\xff\xc3 ok\r", b"&#39;<<>>&&\n" * 5]
    local.start_testsegment(req(sectionid="more", logfilepath=log))
    for chunk in chunks:
        write(log, chunk)
    local.stop_testsegment(req(result={"value": "passed"}))
    local.stop_testcase(req())
    local.stop_testscript(req())
    local.stop_jobrun(req())
    ours = logviewbuilder.generate_html(suite)

    seen = []

    class Plain(jinja2.Environment):
        def get_template(self, name, *a, **k):
            template = super().get_template(name, *a, **k)
            render = template.generate

            def generate(**page):
                seen.append(page)
                for script in page["testscripts"]:
                    for test in script["testcases"]:
                        for s in test["sections"]:
                            logs = s["logs"]
                            assert isinstance(logs["data"], markupsafe.Markup)
                            text = markupsafe.Markup(logs["data"]).unescape()
                            s["logs"] = {"data": text, "height": logs["height"], "note": logs["note"]}
                return render(**page)
            template.generate = generate
            return template

    original = jinja2.Environment
    jinja2.Environment = Plain
    try:
        plain = logviewbuilder.generate_html(suite)
    finally:
        jinja2.Environment = original
    assert seen and plain == ours
    raw = b"".join(chunks).decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
    assert str(markupsafe.escape(raw)) in ours


RESULT_WORDS = ["passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "unknown", "never_ran"]


def every_result_page(r, log):
    """The page of a run with one test case per result word and one whose result is not set, each
    with a section that has the same result: [(the word or None, the test's block)], and the page."""
    write(log, b"")
    suite = start_run(r, log)
    for i, word in enumerate(RESULT_WORDS + [None]):
        stop = req(result={"value": word}) if word else req()
        r.start_testcase(req(tcid=f"tc{i}", logfilepath=log))
        r.start_testsegment(req(sectionid="s", logfilepath=log))
        r.stop_testsegment(stop)
        r.stop_testcase(dict(stop))
    r.stop_testscript(req())
    r.stop_jobrun(req())
    text = logviewbuilder.generate_html(suite)
    return list(zip(RESULT_WORDS + [None], entries_of(parse(text)).values())), text


def result_spans(test):
    """The result shown for a test and for its section."""
    spans = test.find_all(cls="result")
    assert [s.parent.tag for s in spans] == ["h3", "h4"]
    return spans


def test_every_result_and_a_result_not_set_has_a_colour_of_its_own_class(local, tmp_path):
    tests, text = every_result_page(local, str(tmp_path / "run.log"))
    style = re.sub(r"/\*.*?\*/", "", parse(text).find(tag="style").text(), flags=re.S)
    colour = {}  # result class -> the colour its own rule gives
    for selectors, body in re.findall(r"([^{}]+)\{([^{}]*)\}", style):
        given = re.search(r"(?:^|;)\s*color:\s*([^;]+)", body)
        for selector in selectors.split(","):
            named = re.fullmatch(r"\.result\.([\w-]+)", selector.strip())
            if named and given:
                colour[named.group(1)] = given.group(1).strip()
    shown = {}
    for word, test in tests:
        for span in result_spans(test):
            (cls,) = [c for c in span.classes() if c != "result"]
            assert cls in colour, (word, span.attrs)
            shown.setdefault(word, set()).add(colour[cls])
    assert all(len(c) == 1 for c in shown.values())
    assert shown["passx"] == shown["passed"] and shown[None] != shown["failed"]


def test_the_view_of_something_that_is_not_the_suite_fails():
    with pytest.raises(AttributeError, match="jobrun"):
        logviewbuilder.generate_html(object())
    with pytest.raises(AttributeError, match="failed"):
        logviewbuilder.get_overall_result(object())


# --- generate_html_logs ------------------------------------------------------------------------------

@pytest.fixture
def served(server, tmp_path):
    """A served run of one script, with the client ME at its job run (stop it to reach the test
    suite); an existing page file."""
    p = proxy(server)
    p.register_client("h", "1", "none", "0")
    log = tmp_path / "run.log"
    log.write_text("x\n")
    p.start_testsuite(req(name="nightly", submitter="s", user="u", archivefile="a"))
    p.start_jobrun(req())
    p.start_testscript(req(logfilepath=str(log)))
    p.start_testcase(req(tcid="tc1", logfilepath=str(log)))
    p.stop_testcase(req())
    p.stop_testscript(req())
    old = tmp_path / "old.html"
    old.write_text("the page before")
    return p, old


def fault_of(call):
    with pytest.raises(xmlrpc.client.Fault) as got:
        call()
    return got.value


ARG_ERRORS = "<class 'tavrin.kivreport.exceptions.argument_errors."


@pytest.mark.parametrize("kw, fault", [
    ({"file": None}, ARG_ERRORS + "TypeMismatchError'>"),
    ({"file": ""}, ARG_ERRORS + "MissingArgError'>"),
    ({}, ARG_ERRORS + "MissingArgError'>"),
    ({"file": 5}, ARG_ERRORS + "TypeMismatchError'>"),
])
def test_the_target_must_be_named(served, kw, fault):
    p, _ = served
    p.stop_jobrun(req())
    f = fault_of(lambda: p.generate_html_logs(req(**kw)))
    assert f.faultCode == 1 and f.faultString.startswith(fault)


def test_a_failed_request_leaves_the_old_file_and_no_temporary(served, tmp_path):
    p, old = served
    # A current context that is not the suite (the job run): the page cannot be built.
    f = fault_of(lambda: p.generate_html_logs(req(file=str(old))))
    assert f.faultCode == 1 and "jobrun" in f.faultString
    p.stop_jobrun(req())
    # A folder that does not exist.
    missing = str(tmp_path / "nowhere" / "x.html")
    f = fault_of(lambda: p.generate_html_logs(req(file=missing)))
    assert (f.faultCode, f.faultString) == (
        1, f"<class 'FileNotFoundError'>:[Errno 2] No such file or directory: {missing!r}")
    assert old.read_text() == "the page before"
    assert sorted(os.listdir(tmp_path)) == ["old.html", "run.log", "task.log"]


@pytest.mark.parametrize("length", [200, 250, 255])
def test_a_target_name_up_to_the_file_name_limit_works(served, tmp_path, length):
    p, old = served
    p.stop_jobrun(req())
    target = tmp_path / ("é" * (length // 2) + "p" * (length % 2))
    assert len(target.name.encode()) == length
    assert p.generate_html_logs(req(file=str(target))) is None
    assert "<html" in target.read_text()
    assert sorted(os.listdir(tmp_path)) == sorted(["old.html", "run.log", "task.log", target.name])


def test_a_render_that_fails_midway_leaves_the_old_file_and_no_temporary(local, tmp_path, monkeypatch):
    start_run(local, str(tmp_path / "run.log"))
    local.stop_testscript(req())
    local.stop_jobrun(req())
    old = tmp_path / "page.html"
    old.write_text("the page before")

    class Template:
        def generate(self, **variables):
            yield "<html>half a page"
            raise RuntimeError("the template broke")

    class Environment(jinja2.Environment):
        def get_template(self, name, *a, **k):
            return Template()

    monkeypatch.setattr(jinja2, "Environment", Environment)
    with pytest.raises(RuntimeError, match="the template broke"):
        local.generate_html_logs(req(file=str(old)))
    assert old.read_text() == "the page before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["l", "page.html", "task.log"]
    # A template that cannot be found: the error names it.
    monkeypatch.undo()
    monkeypatch.setattr(jinja2, "PackageLoader", lambda package, folder: jinja2.DictLoader({}))
    with pytest.raises(Exception, match="log_view_template.html"):
        local.generate_html_logs(req(file=str(old)))
    assert old.read_text() == "the page before"


def test_a_target_that_is_not_a_file_is_refused_and_kept(served, tmp_path):
    p, _ = served
    p.stop_jobrun(req())
    folder, fifo = tmp_path / "folder", tmp_path / "fifo"
    folder.mkdir()
    os.mkfifo(fifo)
    for target in (folder, fifo):
        f = fault_of(lambda: p.generate_html_logs(req(file=str(target))))
        assert f.faultCode == 1 and "not a regular file" in f.faultString
    assert folder.is_dir() and not os.listdir(folder)
    assert fifo.exists() and not fifo.is_file()


def test_a_name_with_a_null_byte_is_refused(local, tmp_path):
    start_run(local, str(tmp_path / "run.log"))
    with pytest.raises(ValueError, match="embedded null byte"):
        local.generate_html_logs(req(file=str(tmp_path / "page.html") + "\0.x"))
    assert not (tmp_path / "page.html").exists()


def test_the_page_replaces_a_file_and_a_link_at_the_target(served, tmp_path):
    p, old = served
    p.stop_jobrun(req())
    assert p.generate_html_logs(req(file=str(old), extra="ignored")) is None
    assert "<html" in old.read_text()
    link = tmp_path / "link.html"
    os.symlink(old, link)
    before = old.read_text()
    assert p.generate_html_logs(req(file=str(link))) is None
    assert not link.is_symlink() and "<html" in link.read_text()
    assert old.read_text() == before  # the link's target is not written through


def test_who_asks_decides_which_page(served, tmp_path):
    p, _ = served
    p.stop_jobrun(req())
    # A child with an empty stack sees its parent's suite.
    p.register_client("h", "3", "h", "1")
    assert p.generate_html_logs({"clienthost": "h", "pid": "3", "file": str(tmp_path / "child.html")}) is None
    assert "tc1" in (tmp_path / "child.html").read_text()
    f = fault_of(lambda: p.generate_html_logs({"clienthost": "h", "pid": "404", "file": str(tmp_path / "u.html")}))
    assert f.faultCode == 108 and not (tmp_path / "u.html").exists()


def test_a_root_client_with_nothing_open_gets_no_page_and_no_warning(server, tmp_path):
    p = proxy(server)
    p.register_client("h", "1", "none", "0")
    assert p.generate_html_logs(req(file=str(tmp_path / "none.html"))) is None
    assert not (tmp_path / "none.html").exists()
    assert "WARNING" not in (tmp_path / "task.log").read_text()


def test_the_template_ships_inside_the_package():
    from importlib import resources
    template = resources.files("tavrin.kivreport.logview") / "templates" / "log_view_template.html"
    assert template.is_file()
    env = jinja2.Environment(loader=jinja2.PackageLoader("tavrin.kivreport.logview", "templates"))
    assert env.get_template("log_view_template.html").filename.endswith("log_view_template.html")

