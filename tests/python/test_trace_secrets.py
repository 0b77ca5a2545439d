"""Secrets never reach the task log, whichever door a traced call comes through and however deep
they sit: values under secret-named keys, the user part of addresses, the values of secret-named
options in a command line or an argument list."""
import xmlrpc.client

import pytest

from tavrin.kivreport.toplevel.decorators import log_it
from kivcalls import task_log

SECRETS = ("Pa55-W0rd", "S3cret", "T0ken-v", "deep-s3cr3t", "argv-s3cr3t", "quoted s3cr3t", "bare-s3cr3t")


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
    def fails(address):
        raise ValueError(f"cannot reach {address} with --token T0ken-v")
    with pytest.raises(ValueError):
        log_it(fails)("https://admin:Pa55-W0rd@host/x")
    log = task_log(runner)
    assert "Exception cannot reach https://***@host/x with --token ***" in log
    assert "Pa55-W0rd" not in log and "T0ken-v" not in log


def test_a_container_that_holds_itself_is_written_once(runner):
    loop = {"password": "deep-s3cr3t"}
    loop["self"] = [loop]
    log_it(lambda d: None)(loop)
    assert "({'password': ***, 'self': [{...}]},), {}" in task_log(runner)
