"""Secrets never reach the task log, whichever door a traced call comes through and however deep
they sit: values under secret-named keys or in name/value records with a secret name, the user part
of addresses, the values of secret-named options in a command line or an argument list and of
secret-named assignments; nor through the lines that repeat what a refused or failed request sent."""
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
