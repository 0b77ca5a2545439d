"""The `__init__` wrapper of Python subclasses of the element base: makes the native part first.

A Python closure rather than a native function, so the garbage collector sees through it: a class
whose `__init__` reaches the module's globals (and so the class again) stays collectable.
"""
import functools


def wrap_init(orig, ensure):
    """`orig` preceded by `ensure(self)` (the element, still without fields), with the name,
    documentation and signature of `orig`."""
    @functools.wraps(orig)
    def __init__(self, *args, **kwargs):
        ensure(self)
        return orig(self, *args, **kwargs)
    return __init__
