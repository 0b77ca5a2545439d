"""Hands on names of the native package module from the package's __init__ files, on first use:
importing it eagerly there would make a cycle with the element modules below those packages."""
import importlib
import sys


def native_getattr(module_name, names, companions=()):
    """A module `__getattr__` that serves `names` from `tavrin.kivreport._package`. The element
    modules named in `companions` (whose classes the served containers hold) are imported first, so
    that those fields come back to Python as their own classes."""
    names = frozenset(names)

    def __getattr__(name):
        if name in names:
            from tavrin.kivreport import _package
            for companion in companions:
                importlib.import_module(companion)
            value = getattr(_package, name)
            setattr(sys.modules[module_name], name, value)
            return value
        raise AttributeError(f"module {module_name!r} has no attribute {name!r}")

    return __getattr__
