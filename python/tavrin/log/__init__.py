"""Task-log handler of the product family (stand-in, backed by the report core's file writer)."""
import logging
import os

from tavrin.kivreport._package import TASK_LOG_FORMAT, _TaskLogWriter


class TaskLogHandler(logging.Handler):
    """Writes every record it is given to the task log file at `path`, one line per record.

    While its formatter and filters are the ones it was built with, the report core writes records
    of its own loggers to the file directly, in the same line format, without a log record."""

    def __init__(self, path, level=logging.NOTSET):
        super().__init__(level)
        self.baseFilename = os.path.abspath(os.fspath(path))
        self._writer = _TaskLogWriter(self.baseFilename)
        self._default_formatter = logging.Formatter(TASK_LOG_FORMAT)
        self.setFormatter(self._default_formatter)

    def _fast_ok(self):
        return self.formatter is self._default_formatter and not self.filters and not self._writer.closed

    def emit(self, record):
        try:
            self._writer.write(self.format(record) + "\n")
        except Exception:
            self.handleError(record)

    def close(self):
        self.acquire()
        try:
            self._writer.close()
        finally:
            self.release()
        super().close()
