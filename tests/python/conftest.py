import datetime

import pytest

from tavrin.kivreport import _package


@pytest.fixture
def clock():
    """Sets the report core's clock: `clock(datetime)`; the real clock again after the test."""
    def set_time(t):
        _package._set_time(t)
    yield set_time
    _package._set_time(None)


def dt(*parts):
    return datetime.datetime(*parts)
