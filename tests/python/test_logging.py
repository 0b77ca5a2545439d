"""The core's records in the interpreter's logging tree, and the task-log handler."""
import logging
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tavrin.log import TaskLogHandler
from tavrin.kivreport.toplevel.decorators import log_it

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}: (?P<name>[\w.]+): (?P<level>[A-Z]+): (?P<msg>.*)$")


@pytest.fixture
def package_logger():
    logger = logging.getLogger("tavrin.kivreport")
    old = (logger.level, logger.propagate, list(logger.handlers))
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    yield logger
    for h in list(logger.handlers):
        if h not in old[2]:
            logger.removeHandler(h)
            h.close()
    logger.setLevel(old[0])
    logger.propagate = old[1]


def traced():
    return log_it(lambda x: x * 2)


def parse(path):
    return [LINE.match(line).groupdict() for line in path.read_text().splitlines()]


def test_task_log_gets_every_record_in_one_format_by_either_road(tmp_path, package_logger):
    path = tmp_path / "task.log"
    handler = TaskLogHandler(str(path))
    package_logger.addHandler(handler)
    traced()(21)                                    # written by the core itself
    logging.getLogger("tavrin.kivreport.kivrunner").warning("from %s", "python")  # through a record
    handler.setFormatter(logging.Formatter(handler.formatter._fmt))  # forces the record road
    traced()(1)
    rows = parse(path)
    assert [r["msg"] for r in rows[:5]] == [
        "############### Entering <lambda> ###############", "Arguments are: (21,), {}", "Returning 42",
        "############### Exiting <lambda>  ###############", "from python"]
    assert rows[4] == {"name": "tavrin.kivreport.kivrunner", "level": "WARNING", "msg": "from python"}
    assert {r["name"] for r in rows[:4] + rows[5:]} == {"tavrin.kivreport.toplevel.decorators"}
    assert len(rows) == 9


def test_other_handlers_and_levels_are_respected(tmp_path, package_logger):
    path = tmp_path / "task.log"
    handler = TaskLogHandler(str(path))
    package_logger.addHandler(handler)
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())

    other = Keep(logging.DEBUG)
    package_logger.addHandler(other)
    traced()(2)
    assert len(seen) == 4 and len(parse(path)) == 4  # another handler: records for both
    package_logger.removeHandler(other)
    package_logger.setLevel(logging.INFO)
    traced()(3)
    assert len(parse(path)) == 4  # disabled for debug: nothing written
    handler.close()
    package_logger.setLevel(logging.DEBUG)
    traced()(4)  # a closed handler drops lines without failing the call
    assert len(parse(path)) == 4


def test_handler_writes_python_records_and_closes(tmp_path):
    path = tmp_path / "t.log"
    handler = TaskLogHandler(path)
    logger = logging.getLogger("tavrin.test.standalone")
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    try:
        logger.info("one %d", 1)
        logger.error("two")
    finally:
        logger.removeHandler(handler)
        handler.close()
        handler.close()
    assert [(r["level"], r["msg"]) for r in parse(path)] == [("INFO", "one 1"), ("ERROR", "two")]


@pytest.mark.parametrize("command", [
    lambda folder: [sys.executable, "-c", "import sys\nfrom tavrin.log import TaskLogHandler\n"
                    "TaskLogHandler(sys.argv[1] + '/task.log')\n", folder],
    lambda folder: [str(Path(sys.executable).with_name("olvex_sim")), "-d", folder],
], ids=["handler", "simulator"])
def test_a_failed_start_leaves_no_half_built_handler(tmp_path, command):
    not_a_folder = tmp_path / "a-file"
    not_a_folder.write_text("")
    done = subprocess.run(command(str(not_a_folder)), capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert "Not a directory" in done.stderr or "File exists" in done.stderr
    assert "Exception ignored" not in done.stderr and "_writer" not in done.stderr


def _add_second(pkg, a, b):
    pkg.addHandler(b)


def _replace_list(pkg, a, b):
    pkg.handlers = [b]


def _trace_not_propagating(pkg, a, b):
    logging.getLogger("tavrin.kivreport.toplevel.decorators").propagate = False


def _level_raised(pkg, a, b):
    a.level = logging.INFO  # a plain assignment, not setLevel


def _formatter_assigned(pkg, a, b):
    a.formatter = logging.Formatter("plain %(message)s")


def _writer_closed(pkg, a, b):
    a.close()


# Each change to the logging tree between two traced calls is honoured by the second call, however
# it was made: the core's cached route of a record is checked against the objects it came from.
@pytest.mark.parametrize("change, lines_a, lines_b, plain", [
    (_add_second, 8, 4, False),
    (_replace_list, 4, 4, False),
    (_trace_not_propagating, 4, 0, False),
    (_level_raised, 4, 0, False),
    (_formatter_assigned, 8, 0, True),
    (_writer_closed, 4, 0, False),
])
def test_cached_routes_follow_changes_to_the_logging_tree(tmp_path, package_logger, change, lines_a, lines_b, plain):
    a = TaskLogHandler(str(tmp_path / "a.log"))
    b = TaskLogHandler(str(tmp_path / "b.log"))
    package_logger.addHandler(a)
    trace = logging.getLogger("tavrin.kivreport.toplevel.decorators")
    try:
        traced()(1)
        change(package_logger, a, b)
        traced()(2)
    finally:
        trace.propagate = True
        package_logger.removeHandler(b)
        b.close()
    text_a = (tmp_path / "a.log").read_text().splitlines()
    text_b = (tmp_path / "b.log").read_text().splitlines() if (tmp_path / "b.log").exists() else []
    assert (len(text_a), len(text_b)) == (lines_a, lines_b)
    assert all(LINE.match(line) for line in text_a[:4] + text_b)
    if plain:
        assert text_a[4:] == ["plain ############### Entering <lambda> ###############", "plain Arguments are: (2,), {}",
                              "plain Returning 4", "plain ############### Exiting <lambda>  ###############"]
