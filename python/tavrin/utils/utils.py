"""Time helper of the product family."""


def get_time():
    """The current local date-time, with microseconds (from the report core's clock)."""
    from tavrin.kivreport import _package
    return _package._now()
