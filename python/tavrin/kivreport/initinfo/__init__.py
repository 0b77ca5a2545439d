"""Init-info container and its records."""

_NATIVE = ("InitInfo", )


def __getattr__(name):
    # Taken from the native package module on first use: importing it eagerly here would make a
    # cycle with the element modules below this package.
    if name in _NATIVE:
        from tavrin.kivreport import _package
        value = getattr(_package, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
