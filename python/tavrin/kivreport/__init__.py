"""The report service of the test harness: report elements, the report server and its clients."""
import os

# This process and its parent, read before anything slow is imported: a server in program mode watches
# the process that started it, which may end while the rest of the program is still being imported.
_STARTED = (os.getpid(), os.getppid())

import enum  # noqa: E402
import logging  # noqa: E402


class LoggingMode(enum.IntEnum):
    """Where a test script's log goes; the report core keeps the member's integer."""

    SingleFile = 1
    FilePerTestcase = 2


def setup_logger(logsdir=None):
    """Sets up the process's logging: INFO and above on standard error, and, when `logsdir` is
    given, everything from DEBUG up in `<logsdir>/kivreport.log`. Safe to call more than once."""
    root = logging.getLogger()
    fmt = logging.Formatter("%(asctime)s: %(name)s: %(levelname)s: %(message)s")
    if not any(getattr(h, "_kiv_setup", False) for h in root.handlers):
        console = logging.StreamHandler()
        console.setLevel(logging.INFO)
        console.setFormatter(fmt)
        console._kiv_setup = True
        root.addHandler(console)
    if logsdir:
        os.makedirs(logsdir, exist_ok=True)
        path = os.path.abspath(os.path.join(logsdir, "kivreport.log"))
        if not any(getattr(h, "baseFilename", None) == path for h in root.handlers):
            handler = logging.FileHandler(path)
            handler.setFormatter(fmt)
            root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    return root
