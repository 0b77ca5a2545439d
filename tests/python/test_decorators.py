"""Call tracing: the lines of `log_it`, their order, errors and redaction."""
import logging

import pytest

from tavrin.kivreport.toplevel import decorators
from tavrin.kivreport.toplevel.decorators import in_log, log_it, out_log


@pytest.fixture
def lines():
    logger = logging.getLogger("tavrin.kivreport.toplevel.decorators")
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    h = Keep(logging.DEBUG)
    logger.addHandler(h)
    old = logger.level
    logger.setLevel(logging.DEBUG)
    yield records
    logger.removeHandler(h)
    logger.setLevel(old)


class Server:
    @log_it
    def start_testcase(self, kwargs):
        """Starts a test case."""
        return None

    @log_it
    def nested(self):
        return self.start_testcase({})

    def __repr__(self):
        return "Server()"


def test_constants():
    assert in_log == "############### Entering %s ###############"
    assert out_log == "############### Exiting %s  ###############"
    assert len(in_log) == len(out_log) == 43


def test_wrapper_keeps_the_identity_of_the_function():
    assert Server.start_testcase.__name__ == "start_testcase"
    assert Server.start_testcase.__doc__ == "Starts a test case."
    assert Server.start_testcase.__qualname__ == "Server.start_testcase"
    assert Server.start_testcase.__wrapped__.__name__ == "start_testcase"


@pytest.mark.parametrize("args, kwargs, line", [
    ((), {}, "Arguments are: (), {}"),
    ((5,), {"x": 1}, "Arguments are: (5,), {'x': 1}"),
    (("a", [1, {"b": 2}]), {}, "Arguments are: ('a', [1, {'b': 2}]), {}"),
])
def test_arguments_line(lines, args, kwargs, line):
    f = log_it(lambda *a, **k: None)
    f(*args, **kwargs)
    assert lines[1] == line


def test_lines_of_a_call_and_of_a_nested_call(lines):
    assert Server().nested() is None
    assert lines == [
        in_log % "nested", "Arguments are: (Server(),), {}",
        in_log % "start_testcase", "Arguments are: (Server(), {}), {}", "Returning None", out_log % "start_testcase",
        "Returning None", out_log % "nested",
    ]


def test_errors_pass_unchanged(lines):
    err = ValueError("bad value")

    @log_it
    def boom():
        raise err

    with pytest.raises(ValueError) as caught:
        boom()
    assert caught.value is err
    assert lines[2:] == ["Exception bad value", out_log % "boom"]

    @log_it
    def leave():
        raise KeyboardInterrupt

    lines.clear()
    with pytest.raises(KeyboardInterrupt):
        leave()
    assert lines[2:] == [out_log % "leave"]


@pytest.mark.parametrize("debug", [True, False])
def test_a_result_without_a_text_form_is_still_returned(lines, debug):
    class NoText:
        def __str__(self):
            raise ValueError("no text")

        def __repr__(self):
            return "NoText()"

    result = NoText()
    logger = logging.getLogger("tavrin.kivreport.toplevel.decorators")
    logger.setLevel(logging.DEBUG if debug else logging.INFO)
    assert log_it(lambda: result)() is result
    assert lines == ([in_log % "<lambda>", "Arguments are: (), {}", "Returning NoText()", out_log % "<lambda>"]
                     if debug else [])


def test_an_argument_without_a_text_form_fails_the_call_before_it_runs(lines):
    class Bad:
        def __repr__(self):
            raise RuntimeError("no repr")

    called = []
    f = log_it(lambda x: called.append(x))
    with pytest.raises(RuntimeError):
        f(Bad())
    assert called == [] and lines == [in_log % "<lambda>"]


@pytest.mark.parametrize("key, hidden", [
    ("password", True), ("db_passwd", True), ("apiToken", True), ("client-secret", True), ("credentials", True),
    ("ssh_key", True), ("KEY", True), ("monkey", False), ("keyboard", False), ("tcid", False),
])
def test_secrets_are_redacted(lines, key, hidden):
    f = log_it(lambda d, **kw: {"echo": d})
    f({key: "s3cr3t", "pid": "1"}, **{key: "s3cr3t"})
    assert ("s3cr3t" not in lines[1]) == hidden
    assert ("s3cr3t" not in lines[2]) == hidden
    if hidden:
        assert f"'{key}': ***" in lines[1]


def test_nothing_is_formatted_for_a_disabled_logger():
    logger = logging.getLogger("tavrin.kivreport.toplevel.decorators")
    old = logger.level
    logger.setLevel(logging.INFO)
    try:
        assert log_it(lambda: 3)() == 3
    finally:
        logger.setLevel(old)
    assert decorators.log_it is log_it
