"""A short worked example over every module built so far."""
import importlib
import pkgutil

import tavrin.kivreport as pkg
from tavrin.kivreport.exceptions.argument_errors import StrInvalidOptionError
from tavrin.kivreport.exceptions.kivreport_errors import InvalidOperationError, KivReportFaults
from tavrin.kivreport.utils.argschecker import ArgsChecker


def main():
    modules = sorted(m.name for m in pkgutil.walk_packages(pkg.__path__, pkg.__name__ + ".")
                     if not m.name.rsplit(".", 1)[-1].startswith("lib"))
    for name in modules:
        importlib.import_module(name)
    print(f"imported {len(modules)} modules of {pkg.__name__}")

    definition = [("tcid", 1, str), ("result", 0, str, ["passed", "failed"])]
    ArgsChecker.validate(definition, tcid="testcase1", result="passed")
    print("validated: tcid='testcase1', result='passed'")
    try:
        ArgsChecker.validate(definition, tcid="testcase1", result="maybe")
    except StrInvalidOptionError as err:
        print(f"rejected:  {err}")

    err = InvalidOperationError("host1", 4242, "Cannot start a test case outside a test script")
    print(f"fault {err.faultCode} ({KivReportFaults[err.faultCode]}): {err.faultString}")


if __name__ == "__main__":
    main()
