"""Secrets never reach the task log, whichever door a traced call comes through and however deep
they sit: values under secret-named keys or in name/value records with a secret name, the user part
of addresses, the values of secret-named options in a command line or an argument list and of
secret-named assignments; nor through the lines that repeat what a refused or failed request sent."""
import logging
import xmlrpc.client

import pytest

from tavrin.kivreport.toplevel.decorators import log_it
from kivcalls import ME, SUITE, proxy, req, task_log

SECRETS = ("Pa55-W0rd", "S3cret", "T0ken-v", "deep-s3cr3t", "argv-s3cr3t", "quoted s3cr3t", "bare-s3cr3t",
           "env-s3cr3t", "rel-s3cr3t", "field-s3cr3t")


def planted(depth):
    """A request with a secret of every kind; the one under a secret-named key sits `depth`
    dictionaries (each in a list) deep."""
    deep = {"password": "deep-s3cr3t"}
    for _ in range(depth):
        deep = {"level": [deep]}
    return {
        "clienthost": "h", "pid": "1",
        "dns": "http://admin:Pa55-W0rd@host:8080/import",
        "importer_options": "-v --password S3cret --token=T0ken-v --secret 'quoted s3cr3t' --name x",
        "argv": ["--x", "1", "--api-key", "argv-s3cr3t"],
        "mirror": "ftp://bare-s3cr3t@files.example",
        "env": "PASSWORD=env-s3cr3t mirror=//u:rel-s3cr3t@host",
        "userfield": {"name": "PassWord", "value": "field-s3cr3t"},
        "nested": deep,
    }


def assert_hidden(log, calls):
    for secret in SECRETS:
        assert secret not in log
    # The lines are there, with what they hide marked.
    assert log.count("'http://***@host:8080/import'") >= calls
    assert log.count("-v --password *** --token=*** --secret *** --name x") >= calls
    assert log.count("['--x', '1', '--api-key', ***]") >= calls
    assert log.count("'password': ***") >= calls
    assert log.count("'PASSWORD=*** mirror=//***@host'") >= calls
    assert log.count("{'name': 'PassWord', 'value': ***}") >= calls


def test_a_served_request(runner):
    runner.start_server()
    p = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{runner.port}/RPC2", allow_none=True)
    assert p.generate_vanta_report(planted(6)) is None
    assert_hidden(task_log(runner), 1)


@pytest.mark.parametrize("depth", [0, 31, 32, 100])
def test_an_in_process_call(runner, depth):
    assert runner.generate_vanta_report(planted(depth)) is None
    assert_hidden(task_log(runner), 1)


@pytest.mark.parametrize("depth", [0, 63, 64, 100, 3000])
def test_a_log_it_wrapped_function(runner, depth):
    traced = log_it(lambda request, **options: request)
    request = planted(depth)
    assert traced(request, **request) is request
    log = task_log(runner)
    assert "Entering <lambda>" in log
    # Arguments: the request twice (by position and as keywords); the result once more.
    assert_hidden(log, 3)


def test_what_a_failure_says_is_hidden_too(runner):
    def fails(address, options):
        raise ValueError(f"cannot reach {address} with --token T0ken-v as {options}")
    with pytest.raises(ValueError):
        log_it(fails)("https://admin:Pa55-W0rd@host/x", options={"ApiKey": 12345, "user": "me"})
    log = task_log(runner)
    assert "Exception cannot reach https://***@host/x with --token *** as {'ApiKey': ***, 'user': 'me'}" in log
    assert "Pa55-W0rd" not in log and "T0ken-v" not in log and "12345" not in log


def test_a_container_that_holds_itself_is_written_once(runner):
    loop = {"password": "deep-s3cr3t"}
    loop["self"] = [loop]
    log_it(lambda d: None)(loop)
    assert "({'password': ***, 'self': [{...}]},), {}" in task_log(runner)


# --- the lines a served request leaves -----------------------------------------------------------

# (method, parameters, secret, whether the answer repeats it). Each secret appears once; the
# answer the client gets keeps it as it is, the task log never.
SERVED = [
    ("set_summary", (req(failed="--password sv-s3cr3t-1"),), "sv-s3cr3t-1", True),
    ("set_summary", (req(failed="http://admin:sv-s3cr3t-2@host/x"),), "sv-s3cr3t-2", True),
    ("get_tc_result", (req(tcid="--token=sv-s3cr3t-3"),), "sv-s3cr3t-3", True),
    ("get_subtc_result", (req(subtcid="https://u:sv-s3cr3t-4@h"),), "sv-s3cr3t-4", True),
    ("set_summary", (req(failed="run --apikey sv-s3cr3t-5 now"),), "sv-s3cr3t-5", True),
    ("get_tc_result", (req(tcid="PASSWORD=sv-s3cr3t-6"),), "sv-s3cr3t-6", True),
    ("get_tc_result", (req(tcid="env api_key='sv s3cr3t 7' x"),), "sv s3cr3t 7", True),
    ("get_subtc_result", (req(subtcid="//user:sv-s3cr3t-8@host/p"),), "sv-s3cr3t-8", True),
    ("add_userfield", (req(name="password", value="sv-s3cr3t-9"),), "sv-s3cr3t-9", False),
    ("add_userfield", (req(name="DB_PassPhrase", value="sv-s3cr3t-10"),), "sv-s3cr3t-10", False),
    ("set_summary", (req(APIKEY="sv-s3cr3t-11"),), "sv-s3cr3t-11", False),
    ("set_summary", (req(PassWord="sv-s3cr3t-12"),), "sv-s3cr3t-12", False),
    ("set_summary", (req(user_pwd="sv-s3cr3t-13"),), "sv-s3cr3t-13", False),
    ("--password sv-s3cr3t-14", (req(),), "sv-s3cr3t-14", True),  # a refused method
    # A fault that quotes a hidden value as it is: the value itself is hidden wherever it appears.
    ("register_client", ({"token": "sv-s3cr3t-15"}, "1", "2", "3"), "sv-s3cr3t-15", True),
]


@pytest.fixture
def served_script(server, tmp_path):
    """A plain peer of a started server, its client registered and inside a test script."""
    p = proxy(server)
    (tmp_path / "l").write_text("")
    p.register_client(ME["clienthost"], ME["pid"], "none", "0")
    p.start_testsuite(dict(SUITE))
    p.start_jobrun(req())
    p.start_testscript(req(logfilepath=str(tmp_path / "l"), taskid="T"))
    return p


@pytest.mark.parametrize("method, params, secret, answered", SERVED)
def test_a_served_request_and_its_fault_keep_the_secret_out_of_the_task_log(server, served_script, method, params,
                                                                           secret, answered):
    try:
        answer = repr(getattr(served_script, method)(*params))
    except xmlrpc.client.Fault as fault:
        answer = fault.faultString
        # The fault line is written, with the secret hidden in it.
        said = "Refused a call of method" if method.startswith("-") else f"Request {method} answered with fault"
        assert said in task_log(server)
    assert (secret in answer) == answered
    log = task_log(server)
    assert secret not in log
    assert "***" in log


def test_ordinary_words_in_a_served_request_stay_as_they_are(server, served_script):
    plain = "--keyboard us monkey=banana hotkey=F5 tokenizer=x //host/p@x passwordless=yes"
    with pytest.raises(xmlrpc.client.Fault) as got:
        served_script.get_tc_result(req(tcid=plain))
    assert got.value.faultString == f"Testcase with ID {plain} not found"
    log = task_log(server)
    assert f"answered with fault 102: Testcase with ID {plain} not found" in log
    assert "***" not in log


def test_a_refused_request_warns_without_the_secret(server, served_script, tmp_path):
    test_case = req(tcid="--token=dup-s3cr3t", logfilepath=str(tmp_path / "l"))
    served_script.start_testcase(test_case)
    served_script.stop_testcase(req())
    with pytest.raises(xmlrpc.client.Fault) as got:
        served_script.start_testcase(test_case)
    assert "DUPLICATE_ID. A TestOutcome with ID --token=dup-s3cr3t already exists" in got.value.faultString
    log = task_log(server)
    assert "WARNING: DUPLICATE_ID. A TestOutcome with ID --token=*** already exists" in log
    assert "dup-s3cr3t" not in log


def test_warnings_that_quote_a_task_id_or_a_handler_type_hide_the_secret(server, served_script, tmp_path):
    # Two scripts sharing a task id make each answer keyed by task id warn, naming the id.
    served_script.stop_testscript(req())
    for _ in range(2):
        served_script.start_testscript(req(logfilepath=str(tmp_path / "l"), taskid="--token=tid-s3cr3t"))
        served_script.stop_testscript(req())
    assert served_script.get_results(req())
    served_script.start_testscript(req(logfilepath=str(tmp_path / "l"), taskid="T2"))
    with pytest.raises(xmlrpc.client.Fault):
        served_script.add_testscript_kivhandler(req(name="k", criteria="any", type="--password kh-s3cr3t"))
    log = task_log(server)
    assert "share the task id '--token=***'" in log
    assert "kivhandler in a testscript should be testcase or section. --password *** is not" in log
    assert "tid-s3cr3t" not in log and "kh-s3cr3t" not in log


# --- one redaction where the task log's lines are written ---------------------------------------

# (a request text, the secret in it). Each is hidden whole wherever a line of the request quotes it:
# its trace, its failure and its fault line, whoever built them.
FORMS = [
    pytest.param("--token=ab'cdX91", "cdX91", id="quote-inside-value"),
    pytest.param("--token=ab'cd X92' next", "X92", id="quoted-part-with-blank"),
    pytest.param("http://user:it'sX93@host/p", "sX93", id="quote-in-address-password"),
    pytest.param("OPTS=--password X94", "X94", id="after-equals"),
    pytest.param("run;--token X95", "X95", id="after-semicolon"),
    pytest.param("key:--token X96", "X96", id="after-colon"),
    pytest.param("sh {--token X97", "X97", id="after-brace"),
    pytest.param("a|--token X98", "X98", id="after-pipe"),
    pytest.param("true&&--token X99", "X99", id="after-and"),
    pytest.param("echo `--token X9a`", "X9a", id="after-backtick"),
    pytest.param("--password\nX9b", "X9b", id="after-line-break"),
    pytest.param("--password \\\n  X9c", "X9c", id="after-shell-continuation"),
    pytest.param("--ask-password --token X9d", "X9d", id="flag-before-option"),
]


def assert_form_hidden(log, secret):
    assert secret not in log
    assert "***" in log


@pytest.mark.parametrize("text, secret", FORMS)
def test_a_form_is_hidden_in_every_line_of_a_served_request(server, served_script, text, secret):
    with pytest.raises(xmlrpc.client.Fault) as got:
        served_script.get_tc_result(req(tcid=text))
    assert secret in got.value.faultString  # the client's answer is not redacted
    log = task_log(server)
    assert "Request get_tc_result answered with fault 102" in log
    assert_form_hidden(log, secret)


@pytest.mark.parametrize("text, secret", FORMS)
def test_a_form_is_hidden_in_every_line_of_an_in_process_call(local, text, secret):
    local.start_testsuite(dict(SUITE))
    with pytest.raises(Exception) as got:
        local.get_tc_result(req(tcid=text))
    assert secret in str(got.value)
    log = task_log(local)
    assert "Exception " in log
    assert_form_hidden(log, secret)


# Values under secret-named keys, repeated by a line in another form: as a representation escapes
# them, or inside a longer hidden value.
REPEATED = [
    pytest.param({"password": "C:\\vault\\X9e"}, "C:\\vault\\X9e", ["X9e"], id="backslashes"),
    pytest.param({"password": "multi\nline-X9f"}, "multi\nline-X9f", ["X9f", "multi"], id="line-break"),
    pytest.param({"token": "X9g-longer", "password": "X9g"}, "X9g-longer", ["X9g", "longer"], id="longest-first"),
    pytest.param({"password": "X9g", "token": "X9g-longer"}, "X9g-longer", ["X9g", "longer"], id="longest-first-2"),
]


@pytest.mark.parametrize("hidden, quoted, parts", REPEATED)
def test_hidden_values_are_hidden_raw_and_escaped_wherever_a_served_request_repeats_them(
        server, served_script, hidden, quoted, parts):
    # The fault quotes the id raw, the trace writes it escaped.
    with pytest.raises(xmlrpc.client.Fault) as got:
        served_script.get_tc_result(req(tcid=quoted, **hidden))
    assert quoted in got.value.faultString
    log = task_log(server)
    assert "Request get_tc_result answered with fault 102" in log
    for part in parts:
        assert part not in log


@pytest.mark.parametrize("hidden, quoted, parts", REPEATED)
def test_hidden_values_are_hidden_raw_and_escaped_wherever_an_in_process_call_repeats_them(
        local, hidden, quoted, parts):
    local.start_testsuite(dict(SUITE))
    with pytest.raises(Exception):
        local.get_tc_result(req(tcid=quoted, **hidden))
    log = task_log(local)
    assert "Exception " in log
    for part in parts:
        assert part not in log


def test_the_junit_writers_line_about_a_section_hides_its_id(local):
    local.start_testsuite(dict(SUITE))
    local.start_jobrun(req())
    local.start_testscript(req(logfilepath="l", taskid="T"))
    local.start_testcase(req(tcid="--token=jx-s3cr3t", logfilepath="l"))
    local.stop_testcase(req())
    local.stop_testscript(req())
    local.stop_jobrun(req())
    assert local.generate_xunit(req()) is None
    log = task_log(local)
    assert "No testcase module declared for section" in log
    assert "--token=***" in log
    assert "jx-s3cr3t" not in log


@pytest.mark.parametrize("stored", [False, True], ids=["requested-host", "suite-host"])
def test_an_upload_failure_that_quotes_an_address_password_alone_hides_it(local, stored):
    # The HTTP library reads "admin:pw@127.0.0.1" as a host and a port, and names the "port".
    address = "http://admin:pw@127.0.0.1"
    local.start_testsuite(dict(SUITE))
    if stored:
        local._kivreport.testsuite.vanta.set_args(dnsname=address)
    assert local.generate_vanta_report(req(post=True, dns="" if stored else address)) is False
    log = task_log(local)
    assert "Uploading results to VANTA failed: nonnumeric port: '***@127.0.0.1'" in log
    assert "pw@" not in log and "admin" not in log


def test_lines_that_python_code_writes_while_a_call_runs_hide_its_values(runner):
    said = logging.getLogger("tavrin.kivreport.elsewhere")

    @log_it
    def connect(request):
        said.warning("connecting with %s to %r", request["password"], request["dsn"])
        said.warning("options: %s", request["options"])

    connect({"password": "py-s3cr3t-1", "dsn": "C:\\vault\\py-s3cr3t-2", "apikey": "C:\\vault\\py-s3cr3t-2",
             "options": "-v --token=py'x3"})
    log = task_log(runner)
    assert "WARNING: connecting with *** to '***'" in log
    assert "WARNING: options: -v --token=***" in log
    assert "py-s3cr3t" not in log and "py'x3" not in log


def test_the_interpreters_road_to_the_task_log_and_to_other_handlers_is_redacted(runner, tmp_path):
    # A formatter of its own sends the task log's records through the interpreter's logging.
    handler = next(h for h in logging.getLogger("tavrin.kivreport").handlers if hasattr(h, "_writer"))
    handler.setFormatter(logging.Formatter("%(levelname)s| %(message)s"))
    seen = []
    other = logging.Handler(logging.DEBUG)
    other.emit = lambda record: seen.append(record.getMessage())
    logging.getLogger("tavrin.kivreport").addHandler(other)
    def fails(request):
        raise ValueError(f"cannot run {request['cmd']!r} as {request['password']}")
    try:
        log_it(lambda request: None)({"password": "road-s3cr3t", "cmd": "run --token road-t0k"})
        with pytest.raises(ValueError):
            log_it(fails)({"password": "road-s3cr3t-2", "cmd": "run --token road-t0k-2"})
        with pytest.raises(Exception):
            runner.get_tc_result(req(tcid="--apikey road-k3y"))
    finally:
        logging.getLogger("tavrin.kivreport").removeHandler(other)
    log = task_log(runner)
    assert "DEBUG| Arguments are: ({'password': ***, 'cmd': 'run --token ***'},), {}" in log
    assert "DEBUG| Exception cannot run 'run --token ***' as ***" in log
    for text in [log, "\n".join(seen)]:
        assert "road-" not in text
    assert any("--apikey ***" in m for m in seen)
    assert "Exception cannot run 'run --token ***' as ***" in seen


class NoText:
    """A value whose text forms fail."""

    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error

    __repr__ = __str__


def test_a_hidden_value_without_a_text_form_leaves_the_calls_own_outcome(local):
    local.start_testsuite(dict(SUITE))
    with pytest.raises(Exception) as got:
        local.get_tc_result(req(tcid="nope", password=NoText(RuntimeError("no text form"))))
    assert "Testcase with ID nope not found" in str(got.value)

    def fails(**request):
        raise ValueError("the call's own error")
    with pytest.raises(ValueError, match="the call's own error"):
        log_it(fails)(token=NoText(RuntimeError("no text form")))
    assert log_it(lambda **request: 7)(token=NoText(RuntimeError("no text form"))) == 7


def test_an_interrupt_in_a_hidden_values_text_form_is_not_dropped(local):
    local.start_testsuite(dict(SUITE))
    with pytest.raises(KeyboardInterrupt):
        local.get_tc_result(req(tcid="nope", password=NoText(KeyboardInterrupt())))
    with pytest.raises(KeyboardInterrupt):
        log_it(lambda **request: 7)(token=NoText(KeyboardInterrupt()))
