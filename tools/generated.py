"""What the generators of committed C++ tables share: laying items out in rows, and writing the
file or, with --check, only telling whether the committed one is stale."""
import pathlib
import sys


def rows(items, per_row, indent="    "):
    """The items (texts), `per_row` to a line, each line indented."""
    items = list(items)
    return [indent + " ".join(items[i:i + per_row]) for i in range(0, len(items), per_row)]


def write_or_check(out: pathlib.Path, text: str, argv, generator: str) -> int:
    if "--check" in argv:
        if not out.exists() or out.read_text() != text:
            print(f"{out} is stale; run {generator}", file=sys.stderr)
            return 1
        return 0
    out.write_text(text)
    return 0


def ranges(cps):
    """The sorted code points `cps` as runs [first, last] of consecutive ones."""
    out = []
    for cp in cps:
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out
