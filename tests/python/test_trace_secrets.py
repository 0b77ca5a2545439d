"""Secrets never reach the task log, whichever door a traced call comes through and however deep
they sit: values under secret-named keys or in name/value records with a secret name, the user part
of addresses, the values of secret-named options in a command line or an argument list and of
secret-named assignments; nor through the lines that repeat what a refused or failed request sent."""
import collections
import json
import logging
import os
import types
import xmlrpc.client

import pytest

from tavrin.kivreport.toplevel.decorators import log_it
from kivcalls import ME, SUITE, proxy, req, task_log
from selfholding import holds_itself

SECRETS = ("Pa55-W0rd", "S3cret", "T0ken-v", "deep-s3cr3t", "argv-s3cr3t", "quoted s3cr3t", "env-s3cr3t",
           "rel-s3cr3t", "field-s3cr3t")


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
        "mirror": "ftp://bare-user@files.example",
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
    # A user name without a password is no secret.
    assert log.count("'ftp://bare-user@files.example'") >= calls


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
    # ... whose line quotes the name: a quoted value inside it is hidden whole
    ('--token "sv s3cr3t 16"', (req(),), "s3cr3t 16", True),
    ("--token 'sv s3cr3t 17'", (req(),), "s3cr3t 17", True),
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
    # A user name without a password is no secret, nor is an error class's message a key's value.
    plain = ("--keyboard us monkey=banana hotkey=F5 tokenizer=x //host/p@x passwordless=yes "
             "ssh://jdoe@hub.example/x KeyError: tcid key =x")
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


@pytest.mark.parametrize("taskid, shown", [("--token=tid-s3cr3t", "'--token=***'"),
                                           ("--token 'tid-s3cr3t y'", "'--token ***'")])
def test_warnings_that_quote_a_task_id_or_a_handler_type_hide_the_secret(server, served_script, tmp_path, taskid,
                                                                          shown):
    # Two scripts sharing a task id make each answer keyed by task id warn, naming the id in quotes.
    served_script.stop_testscript(req())
    for _ in range(2):
        served_script.start_testscript(req(logfilepath=str(tmp_path / "l"), taskid=taskid))
        served_script.stop_testscript(req())
    assert served_script.get_results(req())
    served_script.start_testscript(req(logfilepath=str(tmp_path / "l"), taskid="T2"))
    with pytest.raises(xmlrpc.client.Fault):
        served_script.add_testscript_kivhandler(req(name="k", criteria="any", type="--password kh-s3cr3t"))
    log = task_log(server)
    assert f"share the task id {shown};" in log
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
    # A match of the text rule inside a longer value hidden by the request itself leaves nothing of it.
    pytest.param('--token "ab\\" cd-X9h"', "cd-X9h", id="escaped-quote-in-quoted-value"),
    # A quote before the option or assignment: the value still runs to its end.
    pytest.param("'--password ab'X9i", "X9i", id="quote-before-option-one-word"),
    pytest.param("'PASSWORD='ab cd-X9j'", "cd-X9j", id="quote-before-assignment-quoted-value"),
    pytest.param("'--token 'X9k y''", "X9k y", id="quoted-value-in-quoted-text"),
    pytest.param("http://CORP\\jdoe:X9l@proxy:8080", "jdoe:X9l", id="backslash-in-user-part"),
    # Secret-named keys in a dictionary's representation and in JSON, records, headers, settings.
    pytest.param("{'password': 'X9m y', 'user': 'me'}", "X9m y", id="dict-repr"),
    pytest.param('{"token": "X9n", "user": "me"}', "X9n", id="json"),
    pytest.param('{"token":12345678}', "12345678", id="json-number"),
    pytest.param("{'name': 'password', 'value': 'X9o'}", "X9o", id="name-value-record"),
    pytest.param("{'value': 'X9u', 'name': 'token'}", "X9u", id="value-name-record"),
    pytest.param("Authorization: Bearer X9p.q", "X9p", id="bearer"),
    pytest.param("Proxy-Authorization: Basic X9q==", "X9q", id="basic"),
    pytest.param("key = X9r next", "X9r", id="key-equals"),
    pytest.param("api_key: X9s next", "X9s", id="key-colon"),
    # A bracketed value after a secret-named key is hidden to its matching bracket.
    pytest.param("{'credentials': {'user': 'bob', 'pass': 'X9v-1'}}", "X9v", id="bracketed-dict"),
    pytest.param("{'tokens': ['old', 'X9w-2'], 'n': 1}", "X9w", id="bracketed-list"),
    pytest.param(json.dumps({"credentials": {"user": "bob", "pass": "X9x-3"}}), "X9x", id="bracketed-json"),
    # A quoted value ends at its closing quote, with the escapes of its depth.
    pytest.param(repr(json.dumps({"password": 'ab"x X9y'})), "X9y", id="json-in-its-repr"),
    pytest.param(str({"X_Apikey": "A B'X9z", "user": "me"}), "X9z", id="double-quoted-holding-a-quote"),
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
    # A hidden value holding a form of the text rule: the rule never cuts it, in any line.
    pytest.param({"password": "X9i1a --token X9i1b"}, "seen: X9i1a --token X9i1b", ["X9i1"], id="option-inside"),
    pytest.param({"password": "u://x:X9i3a@h X9i3b"}, "seen: u://x:X9i3a@h X9i3b", ["X9i3"], id="address-inside"),
    pytest.param({"password": "X9i4a PASSWORD=X9i4b"}, "seen: X9i4a PASSWORD=X9i4b", ["X9i4"], id="assignment-inside"),
    # Repeated as JSON or ascii() escape it.
    pytest.param({"token": 'ab"X9j'}, json.dumps({"pw": 'ab"X9j'}), ["X9j"], id="json-quote"),
    pytest.param({"token": "café-X9k"}, json.dumps("café-X9k"), ["X9k"], id="json-non-ascii"),
    pytest.param({"token": "café-X9l"}, ascii("café-X9l"), ["X9l"], id="ascii-non-ascii"),
    pytest.param({"token": "tab\tX9m\\"}, json.dumps(ascii("tab\tX9m\\")), ["X9m"], id="ascii-then-json"),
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


@pytest.mark.parametrize("stored", [False, True], ids=["requested-host", "suite-host"])
@pytest.mark.parametrize("password", ["S3C8", "pw"])
def test_an_upload_host_without_a_scheme_is_a_user_part_too(local, stored, password):
    # "admin:S3C8@127.0.0.1" is read as a host and a port; the failure names the "port".
    address = f"admin:{password}@127.0.0.1"
    local.start_testsuite(dict(SUITE))
    if stored:
        local._kivreport.testsuite.vanta.set_args(dnsname=address)
    assert local.generate_vanta_report(req(post=True, dns="" if stored else address)) is False
    log = task_log(local)
    assert log.split("Uploading results to VANTA failed: ")[1].splitlines()[0] == "nonnumeric port: '***@127.0.0.1'"
    # The request's trace writes the host's user part hidden too.
    assert "'dns': '***@127.0.0.1'" in log or stored
    assert f"{password}@" not in log and "admin" not in log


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


# --- hidden values in every form a line may show ---------------------------------------------------

# Values under a secret-named key that a representation escapes: a backslash, a tab, a line break,
# a quote of either kind. `mark` is the part that must never reach the task log.
ESCAPED = [
    pytest.param("C:\\vault\\Xv1", "Xv1", id="backslashes"),
    pytest.param("tab\tsep-Xv2", "Xv2", id="tab"),
    pytest.param("multi\nline-Xv3", "Xv3", id="line-break"),
    pytest.param("it's-Xv4", "Xv4", id="single-quote"),
    pytest.param("both'\"-Xv5", "Xv5", id="both-quotes"),
    pytest.param("C:\\it's\\Xv6", "Xv6", id="backslash-and-quote"),
]


@pytest.mark.parametrize("value, mark", ESCAPED)
def test_a_hidden_value_is_hidden_in_a_representation_of_a_representation(local, server, served_script, value,
                                                                          mark):
    # The id is the value's representation: the fault quotes it, and the trace of the in-process
    # call writes that text's representation in turn (`Exception "... 'C:\\\\vault' ..."`).
    local.start_testsuite(dict(SUITE))
    with pytest.raises(Exception):
        local.get_tc_result(req(tcid=repr(value), token=value))
    with pytest.raises(xmlrpc.client.Fault):
        served_script.get_tc_result(req(tcid=repr(value), token=value))

    # An error whose text is a representation, written by the trace as its own representation.
    def fails(token):
        raise KeyError(f"no vault entry {token!r}")
    with pytest.raises(KeyError):
        log_it(fails)(token=value)
    for runner in (local, server):
        log = task_log(runner)
        assert "Exception " in log or "answered with fault" in log
        assert mark not in log


@pytest.mark.parametrize("value, mark", ESCAPED)
@pytest.mark.parametrize("depth", [3, 4, 7])
def test_a_hidden_value_is_hidden_however_often_a_line_escapes_it(runner, value, mark, depth):
    # An error quoting the value's representation, wrapped by callers in representations again.
    def fails(token):
        text = f"no vault entry {token!r}"
        for _ in range(depth - 1):
            text = repr(text)
        raise KeyError(text)
    with pytest.raises(KeyError):
        log_it(fails)(token=value)
    log = task_log(runner)
    assert "Exception " in log
    assert mark not in log


def test_each_line_of_a_multi_line_hidden_value_is_hidden_where_a_line_repeats_it_alone(runner):
    said = logging.getLogger("tavrin.kivreport.elsewhere")

    @log_it
    def connect(password):
        for line in password.splitlines():
            said.warning("key line: [%s]", line)

    connect(password="-----BEGIN KEY-----\nMIIEvQ-Xl1\nXl2-tail\n-----END KEY-----")
    log = task_log(runner)
    assert "WARNING: key line: [***]" in log
    for part in ("MIIEvQ", "Xl1", "Xl2", "BEGIN KEY"):
        assert part not in log


class _List(list):
    pass


# Containers that are not the interpreter's plain ones, each holding a secret under a secret-named
# key or after a secret-named option.
CONTAINERS = [
    pytest.param(lambda: collections.UserDict(password="Xc1"), "Xc1", id="UserDict"),
    pytest.param(lambda: collections.ChainMap({}, {"api_key": "Xc2"}), "Xc2", id="ChainMap"),
    pytest.param(lambda: types.MappingProxyType({"token": "Xc3"}), "Xc3", id="mappingproxy"),
    pytest.param(lambda: os.environ, "Xc4", id="os.environ"),
    pytest.param(lambda: _List(["run", "--password", "Xc5"]), "Xc5", id="list-subclass"),
    pytest.param(lambda: collections.deque(["run", "--token", "Xc6"]), "Xc6", id="deque"),
    pytest.param(lambda: collections.UserList(["--apikey", "Xc7"]), "Xc7", id="UserList"),
    pytest.param(lambda: [collections.OrderedDict(secret="Xc8")], "Xc8", id="dict-subclass-in-list"),
]


@pytest.fixture
def environ_secret(monkeypatch):
    monkeypatch.setenv("KIV_TEST_API_TOKEN", "Xc4")


@pytest.mark.parametrize("make, secret", CONTAINERS)
def test_secrets_in_any_mapping_or_sequence_are_hidden(local, environ_secret, make, secret):
    local.start_testsuite(dict(SUITE))
    with pytest.raises(Exception):
        local.get_tc_result(req(tcid="nope", extra=make()))

    def fails(arg):
        raise ValueError(f"cannot use {secret}")
    with pytest.raises(ValueError):
        log_it(fails)(make())
    log = task_log(local)
    assert "Arguments are: " in log and "Exception cannot use ***" in log
    assert secret not in log


class _Unreadable(collections.abc.Mapping):
    """A mapping whose items cannot be read."""

    def __init__(self, error):
        self.error = error

    def __getitem__(self, key):
        raise self.error

    def __iter__(self):
        raise self.error

    def __len__(self):
        return 1

    def __repr__(self):
        return "<unreadable>"


def test_a_mapping_whose_items_cannot_be_read_is_written_by_its_own_form_but_an_interrupt_passes(runner):
    assert log_it(lambda m: 7)(_Unreadable(RuntimeError("no items"))) == 7
    assert "Arguments are: (<unreadable>,), {}" in task_log(runner)
    with pytest.raises(KeyboardInterrupt):
        log_it(lambda m: 7)(_Unreadable(KeyboardInterrupt()))


@pytest.mark.parametrize("door", ["in-process", "log_it"])
def test_bytes_under_a_secret_key_are_hidden_as_bytes_and_as_text(local, door):
    local.start_testsuite(dict(SUITE))
    if door == "in-process":
        with pytest.raises(Exception):
            local.get_tc_result(req(tcid="bytes-Xb1 as text", password=b"bytes-Xb1"))
    else:
        def fails(password):
            raise ValueError(f"cannot use {password.decode()} as text")
        with pytest.raises(ValueError):
            log_it(fails)(password=b"bytes-Xb1")
    log = task_log(local)
    assert "*** as text" in log
    assert "Xb1" not in log


LOOPS = ["UserDict", "ChainMap", "Mapping", "mappingproxy", "element's dict view", "element's list view", "deque",
         "new at every read"]


# Each runs in a child with an alarm: a walk that never ends fails the test in time instead of taking
# the machine's memory.
@pytest.mark.parametrize("shape", LOOPS)
def test_a_call_holding_a_foreign_container_that_holds_itself_is_refused_at_once(run_forked, tmp_path, shape):
    def call():
        import signal
        from tavrin.kivreport.kivrunner import KivRunner
        signal.alarm(10)
        r = KivRunner(str(tmp_path), "task.log")
        r.register_client("h", "1", "none", "0")
        try:
            r.get_tc_result(req(tcid="nope", password="x", extra=holds_itself(shape, "self")))
            return "accepted"
        except Exception as e:
            return type(e).__name__

    assert run_forked(call)[1] == "RecursionError"


def test_log_it_of_a_mapping_new_at_every_read_raises_recursion_error(run_forked):
    def call():
        import signal
        signal.alarm(10)
        try:
            log_it(lambda arg: "called")(holds_itself("new at every read", "self"))
            return "called"
        except RecursionError:
            return "RecursionError"

    assert run_forked(call)[1] == "RecursionError"
