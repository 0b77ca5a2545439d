"""Report switches of the test suite and its error watch."""

from tavrin.kivreport._lazy import native_getattr

__getattr__ = native_getattr(__name__, ("Report", ))
