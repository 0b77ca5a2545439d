"""Utilities of the report service. The native ones come from the report core on first use."""

from tavrin.kivreport._lazy import native_getattr

__getattr__ = native_getattr(__name__, ("format_timedelta", "get_file_size", "get_file_name", "get_ppid"))


def print_block(text, title):
    """Prints `text` under a banner line that carries `title`."""
    bar = "=" * 20
    print(f"{bar} {title} {bar}")
    print(text)
    print("=" * (len(title) + 2 * len(bar) + 2))
