"""Values that hold themselves, in the shapes a caller can build, for the tests of the walks that
must refuse them at once rather than follow them without end."""
import collections
import collections.abc
import types


class OwnDict(dict):
    pass


class OwnList(list):
    pass


class OwnMapping(collections.abc.Mapping):
    """A mapping of its own, which the interpreter's walks know nothing of. A `fresh` one answers a
    new mapping like itself under each of its keys, so no identity tells the loop."""

    def __init__(self, fresh=False, keys=("me",)):
        self.items_ = {}
        self.fresh, self.keys_ = fresh, keys

    def __getitem__(self, key):
        if self.fresh:
            if key not in self.keys_:
                raise KeyError(key)
            return OwnMapping(True, self.keys_)
        return self.items_[key]

    def __iter__(self):
        return iter(self.keys_ if self.fresh else self.items_)

    def __len__(self):
        return len(self.keys_) if self.fresh else len(self.items_)


SHAPES = ["list", "dict", "through a tuple", "through a mapping of other keys", "dict subclass", "list subclass",
          "UserDict", "ChainMap", "Mapping", "mappingproxy", "element's dict view", "element's list view", "deque",
          "new at every read"]


def holds_itself(shape, key="me"):
    """A value of `shape` that holds itself under `key` (or as its item)."""
    from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
    if shape == "list":
        loop = []
        loop.append(loop)
    elif shape == "dict":
        loop = {}
        loop[key] = loop
    elif shape == "through a tuple":
        inner = []
        loop = (inner,)
        inner.append(loop)
    elif shape == "through a mapping of other keys":  # such a mapping stays foreign
        loop = []
        loop.append({1: loop})
    elif shape == "dict subclass":
        loop = OwnDict()
        loop[key] = loop
    elif shape == "list subclass":
        loop = OwnList()
        loop.append(loop)
    elif shape == "UserDict":
        loop = collections.UserDict()
        loop[key] = loop
    elif shape == "ChainMap":
        loop = collections.ChainMap({})
        loop.maps[0][key] = loop
    elif shape == "Mapping":
        loop = OwnMapping()
        loop.items_[key] = loop
    elif shape == "mappingproxy":
        inner = {}
        loop = types.MappingProxyType(inner)
        inner[key] = loop
    elif shape == "element's dict view":
        holder = KivReportElement()
        holder.d = {}
        holder.d[key] = [holder.d]
        loop = holder.d
    elif shape == "element's list view":
        holder = KivReportElement()
        holder.l = []
        holder.l.append(holder.l)
        loop = holder.l
    elif shape == "deque":
        loop = collections.deque()
        loop.append(loop)
    elif shape == "new at every read":
        loop = OwnMapping(fresh=True, keys=("password", key))
    else:
        raise ValueError(shape)
    return loop
