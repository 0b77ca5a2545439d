"""The result counter interface (stand-in). Summaries keep their counts natively and register here."""
import abc


class ResultCounter(abc.ABC):
    """Counts of results by name, with `total` and `success_rate`, read like a dictionary."""

    @property
    @abc.abstractmethod
    def total(self):
        """Number of counted results."""

    @property
    @abc.abstractmethod
    def success_rate(self):
        """Share of passed results, in percent."""

    @abc.abstractmethod
    def __getitem__(self, name):
        """Count of one result name."""
