"""Init-info container and its records."""

from tavrin.kivreport._lazy import native_getattr

__getattr__ = native_getattr(__name__, ("InitInfo", ))
