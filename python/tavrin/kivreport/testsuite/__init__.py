"""Test-suite container and the suite's elements."""

from tavrin.kivreport._lazy import native_getattr

__getattr__ = native_getattr(__name__, ("TestSuite", ))
