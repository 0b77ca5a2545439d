"""Identity record of test cases and subtests."""

from tavrin.kivreport._lazy import native_getattr

__getattr__ = native_getattr(__name__, ("Id", ))
