"""Runs a command and fails when nanobind reported leaked objects at the exit of any process of it.

    python scripts/nb_leak_check.py COMMAND [ARG...]

The command's standard error passes through as it comes (child processes that inherit it
included) and is watched for nanobind's leak report ("nanobind: leaked N instances!", also for
types and functions), which only prints at interpreter exit. The exit status is the command's
own when it failed, else 1 when a leak report appeared, else 0. `make test` runs pytest through it;
any other Python run (a sanitized one, say) can be wrapped the same way.
"""
import re
import subprocess
import sys

LEAK = re.compile(rb"^nanobind: leaked ")


def main(argv):
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    proc = subprocess.Popen(argv, stderr=subprocess.PIPE)
    leaks = []
    out = sys.stderr.buffer
    for line in proc.stderr:
        out.write(line)
        out.flush()
        if LEAK.match(line):
            leaks.append(line.decode(errors="replace").strip())
    rc = proc.wait()
    if rc:
        return rc
    if leaks:
        print(f"nb_leak_check: nanobind reported leaks at exit ({'; '.join(leaks)})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
