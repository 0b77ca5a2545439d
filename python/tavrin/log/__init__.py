"""Task-log handler of the product family (stand-in, backed by the report core's file writer)."""
import logging
import os

from tavrin.kivreport._package import TASK_LOG_FORMAT, _TaskLogWriter


class TaskLogHandler(logging.Handler):
    """Writes every record it is given to the task log file at `path`, one line per record.

    While its formatter and filters are the ones it was built with, the report core writes records
    of its own loggers to the file directly, in the same line format, without a log record."""

    def __init__(self, path, level=logging.NOTSET):
        # The file is opened before the handler joins logging's list of handlers: a start that
        # fails leaves nothing for the shutdown at exit to close.
        base = os.path.abspath(os.fspath(path))
        writer = _TaskLogWriter(base)
        super().__init__(level)
        self.baseFilename = base
        self._writer = writer
        self._default_formatter = logging.Formatter(TASK_LOG_FORMAT)
        self.setFormatter(self._default_formatter)

    def _fast_ok(self):
        return self._writer is not None and self.formatter is self._default_formatter and not self.filters

    def emit(self, record):
        writer = self._writer
        if writer is None:
            return  # closed: like a closed stream, records are dropped
        try:
            writer.write(self.format(record) + "\n")
        except Exception:
            self.handleError(record)

    def close(self):
        self.acquire()
        try:
            # Dropping the native writer, not only closing it, lets it go before the interpreter
            # ends even while a logger still lists this handler.
            if self._writer is not None:
                self._writer.close()
                self._writer = None
        finally:
            self.release()
        super().close()
