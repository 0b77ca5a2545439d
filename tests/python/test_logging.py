"""The core's records in the interpreter's logging tree, and the task-log handler."""
import logging
import re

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
