"""Package tree of the product family and its package entries."""

from tavrin.kivreport._lazy import native_getattr

__getattr__ = native_getattr(__name__, ("Brix", ))
