"""Small data structures shared by the product family."""


class AttrDict(dict):
    """A dictionary whose entries can also be read as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None
