"""The result counter of the product family (stand-in). The report's summaries keep their counts
natively and are registered as counters; a counter made here is a plain one with every count 0."""
import abc

COUNTED = ("aborted", "passed", "passx", "blocked", "skipped", "errored", "failed", "unknown", "never_ran")


class ResultCounter(abc.ABC):
    """Counts of results by name, read like a dictionary (`dict(counter)` copies the counts), with
    `total` and `success_rate` (passed and passx results in per cent of the total)."""

    weight = 1.0

    def __init__(self):
        self._counts = dict.fromkeys(COUNTED, 0)

    def keys(self):
        return list(self._counts)

    def __getitem__(self, name):
        if name == "total":
            return self.total
        if name == "success_rate":
            return self.success_rate
        return self._counts[name]

    @property
    def total(self):
        """Number of counted results."""
        return sum(self._counts.values())

    @property
    def success_rate(self):
        """Passed results in per cent of the total; 0.0 without results."""
        total = self.total
        return 100.0 * (self._counts["passed"] + self._counts["passx"]) / total if total else 0.0
