"""Parameters of the test suite: limits and report switches."""

from tavrin.kivreport._lazy import native_getattr

__getattr__ = native_getattr(__name__, ("Params", ))
