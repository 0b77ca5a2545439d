"""Stand-in for the harness's logging package: the task-log handler that the report server attaches."""
import logging

__all__ = ["TaskLogHandler"]


class TaskLogHandler(logging.FileHandler):
    """Writes every record that reaches it to the task log file at `path` (appending, UTF-8)."""

    def __init__(self, path, mode="a", encoding="utf-8"):
        super().__init__(path, mode=mode, encoding=encoding)
        self.setFormatter(logging.Formatter("%(asctime)s %(process)d %(name)s %(levelname)s: %(message)s"))
