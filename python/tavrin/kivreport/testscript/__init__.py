"""Test-script container and the test-script elements."""
import importlib

from tavrin.kivreport._lazy import native_getattr

_native_getattr = native_getattr(__name__, ("TestScript", ))

# The script's operations hand out test cases, subtests and sections, so their classes are bound
# before the script class is handed out.
_ELEMENT_MODULES = ("testoutcome", "subtestoutcome", "testsegment", "commonsubsegment", "teststage")


def __getattr__(name):
    if name == "TestScript":
        for module in _ELEMENT_MODULES:
            importlib.import_module(f"{__name__}.{module}")
    return _native_getattr(name)
