"""Result values and the result counter of the product family (stand-in)."""
from tavrin.results.counter import ResultCounter


class ResultValue:
    """A result value. Values compare equal to their name; `+` rolls two results up into the one
    that weighs more (an errored step makes an errored section)."""

    __slots__ = ("name", "weight")

    def __init__(self, name, weight):
        self.name = name
        self.weight = weight

    def __str__(self):
        return self.name

    def __repr__(self):
        return self.name.capitalize()

    def __eq__(self, other):
        if isinstance(other, ResultValue):
            return self.name == other.name
        if isinstance(other, str):
            return self.name == other
        return NotImplemented

    def __hash__(self):
        return hash(self.name)

    def __add__(self, other):
        if not isinstance(other, ResultValue):
            return NotImplemented
        return self if self.weight >= other.weight else other


Passed = ResultValue("passed", 1)
Skipped = ResultValue("skipped", 2)
Blocked = ResultValue("blocked", 3)
Failed = ResultValue("failed", 4)
Aborted = ResultValue("aborted", 5)
Errored = ResultValue("errored", 6)

__all__ = ["ResultCounter", "ResultValue", "Passed", "Failed", "Errored", "Aborted", "Blocked", "Skipped"]
