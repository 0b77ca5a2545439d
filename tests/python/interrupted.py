"""Programs that a test interrupts: started with SIGINT at its default (a test run started as a
background job of a script inherits it ignored, and an interrupt would then never reach the program),
and held at a marked point, so that the interrupt is sure to land there."""
import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import time

# Prepended to a program's code: `stall()` marks that the program is there and waits for the interrupt.
STALL = textwrap.dedent("""
    import os, pathlib, sys, time
    def stall():
        pathlib.Path(os.environ["KIV_STALL_MARK"]).touch()
        for _ in range(600):
            time.sleep(0.1)
""")


def sigint_at_default():
    """Given to `subprocess.Popen` as `preexec_fn`: the child starts with SIGINT at its default."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@contextlib.contextmanager
def sigint_ignored():
    """While it lasts, this process ignores SIGINT, as a background job of a script does; a child
    it starts inherits that unless it is started with `sigint_at_default`."""
    before = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, before)


def start(code, args=(), mark=None, **popen):
    """The interpreter running `code` (after STALL) with `args`, SIGINT at its default; `mark` is the
    file that `stall()` touches."""
    env = dict(os.environ, KIV_STALL_MARK=str(mark)) if mark else None
    return subprocess.Popen([sys.executable, "-c", STALL + code, *map(str, args)], env=env,
                            preexec_fn=sigint_at_default, **popen)


def wait_for(mark, proc, seconds=30, alive=lambda: True):
    """Waits until `mark` exists, while `proc` runs and `alive()` holds."""
    deadline = time.monotonic() + seconds
    while not mark.exists():
        assert proc.poll() is None, "the program ended before it reached the marked point"
        assert alive() and time.monotonic() < deadline, "the program never reached the marked point"
        time.sleep(0.02)


def ended(proc, seconds=30):
    """`proc`'s exit status and standard error once it has ended; killed when it does not end in time."""
    try:
        _, err = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        return None, err
    return proc.returncode, err


def wait_until_serving(proxy, seconds=10):
    """Waits for a server started as a program to answer."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            assert proxy.test_connection() is True
            return
        except ConnectionRefusedError:
            assert time.monotonic() < deadline
            time.sleep(0.05)
