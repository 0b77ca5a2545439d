"""Hands on names of the native package module from the package's __init__ files, on first use:
importing it eagerly there would make a cycle with the element modules below those packages."""
import sys


def native_getattr(module_name, names):
    """A module `__getattr__` that serves `names` from `tavrin.kivreport._package`."""
    names = frozenset(names)

    def __getattr__(name):
        if name in names:
            from tavrin.kivreport import _package
            value = getattr(_package, name)
            setattr(sys.modules[module_name], name, value)
            return value
        raise AttributeError(f"module {module_name!r} has no attribute {name!r}")

    return __getattr__
