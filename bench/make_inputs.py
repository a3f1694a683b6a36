"""Writes the generated inputs of the benchmark into a folder:

    make_inputs.py FOLDER

synthetic-64MiB.ttf   a 64 MiB font with a sound sfnt layout: head, maxp,
                      name, post and one large private table, directory in
                      tag order, bodies back to back, correct checksums and
                      checkSumAdjustment, no gasp table
hostile-*.ttf         small files that claim far more than they hold
"""
import array
import random
import struct
import sys
from pathlib import Path

SYNTHETIC_SIZE = 64 * 1024 * 1024
ENTRY = struct.Struct(">4sIII")


def padded(length: int) -> int:
    return (length + 3) & ~3


def checksum(data: bytes) -> int:
    words = array.array("I", data + b"\0" * (padded(len(data)) - len(data)))
    assert words.itemsize == 4
    if sys.byteorder == "little":
        words.byteswap()
    return sum(words) & 0xFFFFFFFF


def search_fields(count: int) -> tuple:
    p, k = 1, 0
    while 2 * p <= count:
        p, k = 2 * p, k + 1
    return (16 * p) & 0xFFFF, k, (16 * count - 16 * p) & 0xFFFF


def sfnt(tables: dict) -> bytes:
    """A font with the given tables, directory in tag order, bodies back to
    back from the end of the directory, checksums and checkSumAdjustment set."""
    tags = sorted(tables)
    count = len(tags)
    position = 12 + 16 * count
    entries, bodies = [], []
    for tag in tags:
        body = tables[tag]
        entries.append(ENTRY.pack(tag, checksum(body), position, len(body)))
        bodies.append(body + b"\0" * (padded(len(body)) - len(body)))
        position += padded(len(body))
    header = struct.pack(">IHHHH", 0x00010000, count, *search_fields(count))
    font = bytearray(header + b"".join(entries) + b"".join(bodies))
    if b"head" in tables:
        head_at = struct.unpack_from(">I", font, 12 + 16 * tags.index(b"head") + 8)[0]
        adjustment = (0xB1B0AFBA - checksum(bytes(font))) & 0xFFFFFFFF
        struct.pack_into(">I", font, head_at + 8, adjustment)
    return bytes(font)


def synthetic_font() -> bytes:
    head = struct.pack(
        ">IIIIHHqqhhhhHHhhh",
        0x00010000, 0x00010000, 0, 0x5F0F3CF5,  # version, revision, adjustment, magic
        0x000B, 1000,  # flags, unitsPerEm
        3786825600, 3786825600,  # created, modified: 2024-01-01
        0, -200, 1000, 800,  # xMin, yMin, xMax, yMax
        0, 8, 2, 0, 0)  # macStyle, lowestRecPPEM, direction, locFormat, glyphFormat
    maxp = struct.pack(">IH", 0x00005000, 1)
    name = struct.pack(">HHH", 0, 0, 6)
    post = struct.pack(">IIhhIIIII", 0x00030000, 0, -100, 50, 0, 0, 0, 0, 0)
    small = {b"head": head, b"maxp": maxp, b"name": name, b"post": post}
    used = 12 + 16 * (len(small) + 1) + sum(padded(len(b)) for b in small.values())
    big = random.Random(20240601).randbytes(SYNTHETIC_SIZE - used)
    font = sfnt({**small, b"XBIG": big})
    assert len(font) == SYNTHETIC_SIZE
    return font


def directory_only(entries: list, size: int) -> bytes:
    """An offset table and the given (tag, offset, length) entries, zero-filled
    or cut to `size` bytes."""
    header = struct.pack(">IHHHH", 0x00010000, len(entries), *search_fields(len(entries)))
    data = header + b"".join(ENTRY.pack(tag, 0, offset, length) for tag, offset, length in entries)
    return (data + b"\0" * max(0, size - len(data)))[:size]


def many_empty_tables(with_gasp: bool) -> bytes:
    """65,535 zero-length tables with distinct tags in descending tag order
    (the worst case for the directory sort), one of them gasp if asked."""
    keys = [0x61000000 + 256 * k for k in range(65535)]
    if with_gasp:
        keys[-1] = int.from_bytes(b"gasp", "big")
    keys.sort(reverse=True)
    end = 12 + 16 * len(keys)
    return directory_only([(k.to_bytes(4, "big"), end, 0) for k in keys], end)


HOSTILE = {
    # 1 KiB that claims a 4 GiB table right after the directory.
    "hostile-claims-4GiB.ttf": lambda: directory_only([(b"glyf", 28, 0xFFFFFFFF)], 1024),
    # A directory of 65,535 entries in a file of 1 KiB.
    "hostile-65535-entries-short.ttf": lambda: directory_only(
        [(b"glyf", 0, 0)] * 65535, 1024),
    "hostile-offset-2^31.ttf": lambda: directory_only([(b"glyf", 1 << 31, 4)], 28),
    "hostile-offset-2^32-1.ttf": lambda: directory_only([(b"glyf", (1 << 32) - 1, 4)], 28),
    "hostile-65535-reversed-with-gasp.ttf": lambda: many_empty_tables(True),
    "hostile-65535-without-gasp.ttf": lambda: many_empty_tables(False),
}


def main() -> None:
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "synthetic-64MiB.ttf").write_bytes(synthetic_font())
    for name, make in HOSTILE.items():
        (folder / name).write_bytes(make())


if __name__ == "__main__":
    main()
