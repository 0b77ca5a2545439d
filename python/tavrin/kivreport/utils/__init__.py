"""Utilities of the report service. The native ones come from the report core on first use."""

_NATIVE = ("format_timedelta", "get_file_size", "get_file_name", "get_ppid")


def __getattr__(name):
    if name in _NATIVE:
        from tavrin.kivreport import _package
        value = getattr(_package, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def print_block(text, title):
    """Prints `text` under a banner line that carries `title`."""
    bar = "=" * 20
    print(f"{bar} {title} {bar}")
    print(text)
    print("=" * (len(title) + 2 * len(bar) + 2))
