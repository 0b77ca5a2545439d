"""Test-script container and the test-script elements."""

from tavrin.kivreport._lazy import native_getattr

__getattr__ = native_getattr(__name__, ("TestScript", ))
