"""Utilities of the report service."""

_NATIVE = {"get_ppid"}


def __getattr__(name):
    # Native helpers live in the package's private extension; loaded on first use to avoid cycles.
    if name in _NATIVE:
        from tavrin.kivreport import _package
        return getattr(_package, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
