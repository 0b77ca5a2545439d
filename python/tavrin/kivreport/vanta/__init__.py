"""Test-management record of the suite, its attributes and its post record."""

from tavrin.kivreport._lazy import native_getattr

__getattr__ = native_getattr(__name__, ("Vanta", ))
