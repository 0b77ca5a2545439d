"""The core's str and repr of values, compared with the interpreter's on generated values.

Every value goes Python -> core value -> text, so a mismatch is either in the conversion or in the
core's text forms. The generator is seeded: a failure names the seed and the value, and repeats.
"""
import datetime as dt
import math
import random
import struct
import subprocess
import sys

import pytest

from tavrin.kivreport._package import _value_repr as _repr
from tavrin.kivreport._package import _value_str as _str

SEED = 20240102
COUNT = 3000

TRICKY_CODE_POINTS = [
    0x00, 0x07, 0x09, 0x0A, 0x0D, 0x1B, 0x1F, 0x20, 0x22, 0x27, 0x5C, 0x7E, 0x7F, 0x80, 0x85, 0x9F, 0xA0,
    0xAD, 0xFF, 0x100, 0x378, 0x600, 0x200B, 0x2028, 0x2029, 0x3000, 0xE000, 0xFEFF, 0xFFFD, 0xFFFF,
    0x10000, 0x1F600, 0x1D173, 0xE0001, 0xF0000, 0x10FFFF,
]


def rand_float(rng):
    pick = rng.randrange(6)
    if pick == 0:  # any bit pattern: subnormals, huge exponents, nan payloads, infinities
        return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    if pick == 1:  # near the switch between fixed and exponent notation
        return rng.choice([1, -1]) * 10.0 ** rng.randint(-6, 18) * rng.choice([1, 1 + 1e-15, 1 - 1e-16, 1.5, 9.999])
    if pick == 2:  # short decimals, the everyday case
        return rng.randint(-10**6, 10**6) / 10 ** rng.randint(0, 8)
    if pick == 3:
        return float(rng.randint(-2**60, 2**60))
    if pick == 4:
        return rng.choice([0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, 2.2250738585072014e-308,
                           1.7976931348623157e308, 0.1 + 0.2, 1e16, 1e-5, 1e-4, 9999999999999998.0])
    return rng.uniform(-1e3, 1e3) * 10.0 ** rng.randint(-320, 300)


def rand_code_point(rng):
    pick = rng.randrange(6)
    if pick == 0:
        return rng.randrange(0x80)
    if pick == 1:
        return rng.randrange(0x80, 0x800)
    if pick == 2:
        return rng.choice(TRICKY_CODE_POINTS)
    if pick == 3:
        return rng.randrange(0x10000, 0x110000)
    cp = rng.randrange(0x800, 0x10000)
    # A lone surrogate has no UTF-8 form, so it cannot reach the core unchanged.
    return cp if not 0xD800 <= cp <= 0xDFFF else 0xFFFD


def rand_text(rng):
    return "".join(chr(rand_code_point(rng)) for _ in range(rng.randrange(12)))


def rand_bytes(rng):
    return bytes(rng.choice([rng.randrange(256), rng.choice(b"'\"\\\t\n\r\x00\x7f")]) for _ in range(rng.randrange(12)))


def rand_int(rng):
    return rng.choice([
        rng.randint(-1000, 1000),
        rng.randint(-2**63, 2**63 - 1),
        rng.choice([-2**63, 2**63 - 1, 2**63, -2**63 - 1, 0]),
        rng.randint(-2**100, 2**100),  # beyond 64 bits: written by the interpreter through the port
    ])


def rand_offset(rng):
    pick = rng.randrange(4)
    if pick == 0:
        return dt.timedelta(0)
    if pick == 1:
        return dt.timedelta(minutes=rng.randrange(-24 * 60 + 1, 24 * 60))
    if pick == 2:
        return dt.timedelta(seconds=rng.randrange(-86399, 86400))
    return dt.timedelta(microseconds=rng.randrange(-86_400_000_000 + 1, 86_400_000_000))


def rand_datetime(rng):
    base = dt.datetime(1, 1, 1) + dt.timedelta(microseconds=rng.randrange(0, 315537897600000000))
    # Zero fields are the ones that change the repr, so make them common.
    if rng.random() < 0.3:
        base = base.replace(microsecond=0)
    if rng.random() < 0.3:
        base = base.replace(second=0)
    if rng.random() < 0.2:
        base = base.replace(hour=0, minute=0)
    if rng.random() < 0.4:
        return base
    return base.replace(tzinfo=dt.timezone(rand_offset(rng)))


def rand_timedelta(rng):
    return rng.choice([
        dt.timedelta(microseconds=rng.randint(-10**12, 10**12)),
        dt.timedelta(days=rng.randint(-3, 3), seconds=rng.randrange(86400) * rng.randrange(2)),
        dt.timedelta(microseconds=rng.randint(-2**63, 2**63 - 1)),
        dt.timedelta(0),
    ])


SCALARS = [rand_float, rand_text, rand_bytes, rand_int, rand_datetime, rand_timedelta,
           lambda rng: rng.choice([None, True, False]),
           lambda rng: rng.choice([int, str, bool, float, bytes, list, tuple, dict, type(None), object, dt.datetime,
                                   dt.timedelta, type, random.Random])]


def rand_nested(rng, depth=0):
    if depth >= 4 or rng.random() < 0.35:
        return rng.choice(SCALARS)(rng)
    kind = rng.randrange(3)
    items = [rand_nested(rng, depth + 1) for _ in range(rng.randrange(5))]
    if kind == 0:
        return items
    if kind == 1:
        return tuple(items)
    return {rand_text(rng): item for item in items}


GENERATORS = {
    "float": rand_float,
    "text": rand_text,
    "bytes": rand_bytes,
    "int": rand_int,
    "datetime": rand_datetime,
    "timedelta": rand_timedelta,
    "nested": rand_nested,
}


def mismatches(values):
    found = []
    for v in values:
        for name, ours, theirs in (("str", _str, str), ("repr", _repr, repr)):
            got, want = ours(v), theirs(v)
            if got != want:
                found.append(f"{name} of {v!r}: got {got!r}, want {want!r}")
    return found


@pytest.mark.parametrize("kind", sorted(GENERATORS))
def test_generated_values_match_the_interpreter(kind):
    rng = random.Random(f"{SEED}-{kind}")
    values = [GENERATORS[kind](rng) for _ in range(COUNT)]
    bad = mismatches(values)
    assert not bad, f"{len(bad)} mismatches (seed {SEED}), first: " + "\n".join(bad[:10])


# Values whose text depends on what the conversion keeps: a zone's name, the fold of a repeated
# wall time, and spans longer than 64 bits of microseconds.
@pytest.mark.parametrize("value", [
    dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone(dt.timedelta(hours=1), "CET")),
    dt.datetime(2024, 10, 27, 2, 30, fold=1),
    dt.timedelta.max,
    dt.timedelta.min,
    dt.timedelta(days=106751992),
    [dt.timedelta(days=-106751993)],
], ids=["named-zone", "fold", "span-max", "span-min", "span-past-int64", "span-past-int64-in-list"])
def test_values_the_conversion_must_keep_whole(value):
    assert _str(value) == str(value)
    assert _repr(value) == repr(value)


def test_self_reference():
    # In a child process: a conversion that recursed without end would take the test run down.
    code = (
        "from tavrin.kivreport._package import _value_repr, _value_str\n"
        "loop = [1]\nloop.append(loop)\nd = {}\nd['d'] = d\n"
        "print(_value_repr(loop), _value_str(d), sep='|')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "[1, [...]]|{'d': {...}}\n"


def test_deep_nesting():
    deep = {}
    for _ in range(200):  # within what the interpreter itself can write
        deep = {"k": [deep, ()]}
    assert _repr(deep) == repr(deep)
    assert _str(deep) == str(deep)
