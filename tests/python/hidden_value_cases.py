"""Generated cases of values that the task log hides (test_hidden_value_cases.py sends them through
every door that writes the task log).

A case is made from its seed alone. Every value it hides is built of marks (`Hv` and digits) joined by
pieces that representations escape or that the text rule reacts to; a mark of a hidden value must
never reach the log, in whatever form the value was repeated. Plain words carry marks of their own
(`Pl` and digits), which must reach the log: a word that is no secret is never hidden."""
import ast
import collections
import json
import random
import re
import types

# Secret words, and words that only look like them (no whole word part is a secret word).
SECRET_WORDS = ["password", "passwd", "pwd", "passphrase", "token", "secret", "credential", "key", "apikey"]
NEAR_WORDS = ["keyboard", "monkey", "hotkey", "tokenizer", "passwordless", "secretary", "pwdx", "keyset"]

# Pieces between the marks of a value: blanks, quotes, backslashes, tabs, line breaks, non-ASCII text,
# and forms of the text rule (an option, an address's user part, an assignment, a key).
PIECES = [" ", "'", '"', "\\", "\t", "\n", "é", "日本", "ü ", "\\t", " --token ", "u://x:", "@h ", " PASSWORD=",
          "key: ", "'", "\"'", "\\\\", " ", "-", "/"]

# How a line may repeat a value: each level one of these escapes, as an error or a writer quotes it.
ESCAPES = {
    "repr": lambda s: repr(s)[1:-1],
    "repr'": lambda s: repr(s),
    "json": lambda s: json.dumps(s)[1:-1],
    "json\"": lambda s: json.dumps(s),
    "ascii": lambda s: ascii(s)[1:-1],
    "ascii'": lambda s: ascii(s),
}

# Containers that hold a value under a secret-named key, in a record with a secret name, or after a
# secret-named option in an argument sequence; the first ones cross the wire too.
WIRE_CONTAINERS = ["key", "nested", "record", "option-list"]
LOCAL_CONTAINERS = ["UserDict", "ChainMap", "mappingproxy", "OrderedDict", "list-subclass", "deque", "bytes"]


class _List(list):
    pass


def secret_key(rng):
    """A key that names a secret: a secret word in any case, in any word-part position."""
    word = rng.choice(SECRET_WORDS)
    style = rng.randrange(5)
    if style == 1:
        word = word.upper()
    elif style == 2:
        word = word.capitalize()
    elif style == 3:
        word = "".join(c.upper() if rng.random() < 0.3 else c for c in word) if word in ("key", "pwd") else word
    before = rng.choice(["", "", "db_", "api-", "my", "X_", "user."])
    after = rng.choice(["", "", "_2", "-v1", "s" if word[-1] != "s" else ""])
    if before == "my":
        word = word.capitalize()  # a case part: myToken
    return before + word + after


def upper(key):
    """`key` in capitals, where that keeps it a secret name (`myToken` in capitals is one word)."""
    return key if key.startswith("my") else key.upper()


def plain_key(rng, n):
    return f"{rng.choice(NEAR_WORDS)}_{n}"


class Marks:
    """Marks unique within a case (and a batch, by the case's number): none holds another."""

    def __init__(self, number, prefix):
        self.number, self.prefix, self.count = number, prefix, 0

    def __call__(self):
        self.count += 1
        return f"{self.prefix}{self.number:05d}{self.count:03d}"


def secret_value(rng, mark, wire, bare=False):
    """A value of one to four marks joined by pieces; `bare` gives one a text rule hides whole (no
    blank, quote or backslash), as in an address's user part or an option's unquoted value."""
    if bare:
        return mark() + rng.choice(["", "-", ".", "é"]) + mark()
    parts = [mark()]
    for _ in range(rng.randrange(4)):
        piece = rng.choice(PIECES)
        parts += [piece, mark()]
    value = "".join(parts)
    if not wire and rng.random() < 0.1:
        value = value.replace(" ", "\r\n", 1)
    return value


def escaped(rng, value):
    """`value` as a line may repeat it: raw or escaped to zero to four levels, each by any escape."""
    chain = [rng.choice(list(ESCAPES)) for _ in range(rng.choice([0, 1, 1, 2, 2, 3, 4]))]
    for name in chain:
        value = ESCAPES[name](value)
    return value, chain


def place(rng, container, key, value, plain_mark):
    """(the key of the request, the item holding `value`) for `container`."""
    if container == "key":
        return key, value
    if container == "nested":
        item = {key: value, "user": plain_mark}
        for _ in range(rng.randrange(1, 4)):
            item = {rng.choice(["level", "more", "cfg"]): item} if rng.random() < 0.7 else {"list": [item]}
        return "cfg", item
    if container == "record":
        name = rng.choice([key, upper(key)])
        return "userfield", ({"name": name, "value": value} if rng.random() < 0.5 else {"value": value, "name": name})
    if container == "option-list":
        return "argv", ["run", "--" + key.replace(".", "-"), value, "--name", plain_mark]
    if container == "UserDict":
        return "cfg", collections.UserDict({key: value})
    if container == "ChainMap":
        return "cfg", collections.ChainMap({}, {key: value})
    if container == "mappingproxy":
        return "cfg", types.MappingProxyType({key: value})
    if container == "OrderedDict":
        return "cfg", [collections.OrderedDict([(key, value)])]
    if container == "list-subclass":
        return "argv", _List(["--" + key.replace(".", "-"), value])
    if container == "deque":
        return "argv", collections.deque(["x", "--" + key.replace(".", "-"), value])
    if container == "bytes":
        return key, value.encode()
    raise AssertionError(container)


# Free texts in which the text rule finds a value (decision forms): `{v}` is the value, `{k}` a
# secret-named key, `{p}` a plain mark that must stay.
TEXT_FORMS = [
    ("scheme://{u}:{v}@host/{p}", True),
    ("//{u}:{v}@host {p}", True),
    ("run --{k} {v} --name {p}", True),
    ("run --{k}={v} {p}", True),
    ("{K}={v} {p}", True),
    ("{k} = {v} {p}", True),
    ("{k}: {v} {p}", True),
    ("Authorization: Bearer {v} {p}", True),
    ("{{'{k}': {q}, 'user': '{p}'}}", False),
    ('{{"{k}": {jq}, "user": "{p}"}}', False),
    ("{{'name': '{k}', 'value': {q}}} {p}", False),
    # Bracketed values after a secret-named key, hidden to the matching bracket.
    ("{{'{k}': {{'user': 'bob', 'pass': {q}}}, 'user': '{p}'}}", False),
    ("{{'{k}': ['old', {q}], 'user': '{p}'}}", False),
    ("{{'{k}': ('old', {q}), 'user': '{p}'}}", False),
    ('{{"{k}": {{"user": "bob", "pass": {jq}}}, "user": "{p}"}}', False),
    ('{{"{k}": ["old", {jq}], "user": "{p}"}}', False),
]


def text_form(rng, mark, key):
    """(a free text holding a value that the text rule hides, that value, the plain mark in it)."""
    form, bare = rng.choice(TEXT_FORMS)
    value = secret_value(rng, mark, True, bare=bare)
    plain = "Pl" + mark()[2:]
    # A bare name as a shell or a header writes it: no dots, no trailing number.
    k = re.sub(r"[-_]?(v1|2)$", "", re.sub(r"[^A-Za-z0-9_-]", "_", key)) or "token"
    if "{K}" in form:
        k = k.replace("-", "_")
    text = form.format(u="user", v=value, k=k, K=upper(k), p=plain, q=repr(value), jq=json.dumps(value))
    # The text may itself be written by a representation or JSON: its quoted values then end at
    # their closing quote with the escapes of that depth.
    how = rng.choice(["raw", "raw", "repr", "json"])
    if how == "repr":
        text = repr(text)
    elif how == "json" and not bare:
        text = json.dumps(text)
    return text, value, plain


def make_case(seed, number):
    """One case: the request's hidden items, the plain ones, the lines that repeat hidden values and
    free texts of the text rule. Everything follows from (seed, number)."""
    rng = random.Random(f"{seed}:{number}")
    mark = Marks(number, "Hv")
    plain = Marks(number, "Pl")
    case = {"seed": seed, "number": number, "items": [], "plains": [], "repeats": [], "texts": []}
    values = []
    for i in range(rng.randrange(1, 4)):
        wire = rng.random() < 0.7
        container = rng.choice(WIRE_CONTAINERS if wire else WIRE_CONTAINERS + LOCAL_CONTAINERS)
        value = secret_value(rng, mark, container in WIRE_CONTAINERS)
        if values and rng.random() < 0.3:
            # Secrets that are prefixes of each other.
            value = rng.choice(values) + rng.choice(["", "-", " "]) + mark()
        values.append(value)
        key = secret_key(rng)
        name, item = place(rng, container, key, value, plain())
        case["items"].append({"name": f"{name}_{i}", "item": item, "value": value, "container": container})
    for i in range(rng.randrange(1, 3)):
        word = plain()
        text = rng.choice(["{w}", "--keyboard {w}", "monkey={w}", "hotkey={w}", "ssh://{w}@hub.example/x",
                           "KeyError: {w}", "key =x {w}", "tokenizer: {w}", "//host/p@x {w}", "{w}@host"])
        case["plains"].append({"name": plain_key(rng, i), "item": text.format(w=word), "mark": word})
    for value in values:
        for _ in range(rng.randrange(1, 3)):
            text, chain = escaped(rng, value)
            if rng.random() < 0.3:
                # Each line of a multi-line value, alone.
                lines = [ln for ln in value.replace("\r\n", "\n").split("\n") if len(ln) >= 3]
                if len(lines) > 1:
                    text, chain = rng.choice(lines), ["line"]
            around = rng.choice(["{t}", "seen: {t}", "'{t}'", '"{t}"', "x={t};", "[{t}]"])
            case["repeats"].append({"text": around.format(t=text), "chain": chain, "value": value})
    for _ in range(rng.randrange(1, 4)):
        text, value, word = text_form(rng, mark, secret_key(rng))
        case["texts"].append({"text": text, "value": value, "mark": word})
    return case


def hidden_marks(case):
    """The marks that must never reach the log."""
    return set().union(*(marks_of(v) for v in [p["value"] for p in case["items"]] + [t["value"] for t in case["texts"]]))


def plain_marks(case):
    """The marks that must reach the log."""
    return {p["mark"] for p in case["plains"]} | {t["mark"] for t in case["texts"]}


def marks_of(text):
    return set(re.findall(r"Hv\d{8}", text))


def sent_values(case, wire):
    """The hidden values a request of `case` carries (only those whose item crosses the wire when `wire`)."""
    return [p["value"] for p in case["items"] if not wire or p["container"] in WIRE_CONTAINERS]


def repeats_of(case, values):
    """The repeat texts of `values`: a repeat of a value that is not sent would be a plain word."""
    return [r["text"] for r in case["repeats"] if r["value"] in values]


def request(case, wire, prefix=""):
    """The request's items: its hidden items (only those that cross the wire when `wire`), its plain
    ones, and the repeats of its values under plain keys."""
    r = {}
    for part in case["items"]:
        if not wire or part["container"] in WIRE_CONTAINERS:
            r[prefix + part["name"]] = part["item"]
    for p in case["plains"]:
        r[prefix + p["name"]] = p["item"]
    for i, text in enumerate(repeats_of(case, sent_values(case, wire))):
        r[f"{prefix}note_{i}"] = text
    for i, t in enumerate(case["texts"]):
        r[f"{prefix}text_{i}"] = t["text"]
    return r


def describe(case):
    """A case as text to read and to run again."""
    lines = [f"seed {case['seed']}, case {case['number']}"]
    for part in case["items"]:
        lines.append(f"  hidden {part['container']}: {part['name']} = {part['item']!r}")
    for p in case["plains"]:
        lines.append(f"  plain {p['name']} = {p['item']!r}")
    for r in case["repeats"]:
        lines.append(f"  repeat ({'/'.join(r['chain']) or 'raw'}): {r['text']!r}")
    for t in case["texts"]:
        lines.append(f"  free text: {t['text']!r} (hides {t['value']!r})")
    return "\n".join(lines)


def smaller(case):
    """Cases with one thing less than `case`, for shrinking a failure to its smallest form."""
    for field in ("texts", "repeats", "plains", "items"):
        for i in range(len(case[field])):
            if field == "items" and len(case["items"]) == 1:
                continue
            c = dict(case)
            c[field] = case[field][:i] + case[field][i + 1:]
            if field == "items":
                # A repeat of a value no longer hidden would be a plain word.
                c["repeats"] = [r for r in case["repeats"] if r["value"] in [p["value"] for p in c["items"]]]
            yield c


def literal(obj):
    """`obj` for another process (the cases that cross the wire are literals)."""
    text = repr(obj)
    ast.literal_eval(text)
    return text
