"""A short worked run: a report server, clients in two processes, switches, and the report skeleton."""
import importlib
import multiprocessing
import os
import pkgutil
import shutil
import sys
import xmlrpc.client
from pathlib import Path

import tavrin.kivreport as pkg
from tavrin.kivreport.client import KivClient
from tavrin.kivreport.exceptions.argument_errors import StrInvalidOptionError
from tavrin.kivreport.kivrunner import KivRunner
from tavrin.kivreport.utils.argschecker import ArgsChecker

# Where the example's reports go: the first argument, or demo-out/ at the top of the project.
OUT = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "demo-out"


def child_reports(client, queue):
    # The client was enabled for forking: here it already has its own identity and registration.
    queue.put((client._pid, client._ppid, client.get_stack_size()))


def main():
    modules = sorted(m.name for m in pkgutil.walk_packages(pkg.__path__, pkg.__name__ + ".")
                     if not m.name.rsplit(".", 1)[-1].startswith("lib"))
    for name in modules:
        importlib.import_module(name)
    print(f"imported {len(modules)} modules of {pkg.__name__}")

    definition = [("tcid", 1, str), ("result", 0, str, ["passed", "failed"])]
    ArgsChecker.validate(definition, tcid="testcase1", result="passed")
    try:
        ArgsChecker.validate(definition, tcid="testcase1", result="maybe")
    except StrInvalidOptionError as err:
        print(f"argument check: {err}")

    shutil.rmtree(OUT, ignore_errors=True)
    runner = KivRunner(str(OUT / "logs"), "kivreport.log")
    pid, port, host = runner.start_server()
    print(f"report server: pid {pid}, listening on {host}:{port}")
    try:
        client = KivClient(port=port, servername=host)
        client.connect()
        print(f"connected: {client!r}")
        client.enable_sort()
        client.set_max(errors=25, jobs=4)

        client.enable_forked()
        ctx = multiprocessing.get_context("fork")
        queue = ctx.Queue()
        child = ctx.Process(target=child_reports, args=(client, queue))
        child.start()
        cpid, cppid, depth = queue.get(timeout=30)
        child.join(30)
        client.disable_forked()
        print(f"forked child registered as pid {cpid} under pid {cppid}; its context depth: {depth}")

        try:
            client.set_mode()
        except xmlrpc.client.Fault as fault:
            print(f"rejected request, fault {fault.faultCode}: {fault.faultString}")
    finally:
        runner.terminate_server()

    # The report root as this process holds it, with the same switches applied, written as the
    # skeleton of the detailed results.
    runner.enable_sort({})
    runner.set_max({"errors": 25, "jobs": 4})
    details = OUT / "ResultsDetails.xml"
    runner._kivreport._write_pretty(str(details))
    print(f"reports are in {OUT}:")
    for path in sorted(OUT.rglob("*")):
        if path.is_file():
            print(f"  {path.relative_to(OUT)} ({os.path.getsize(path)} bytes)")


if __name__ == "__main__":
    main()
