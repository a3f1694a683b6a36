"""Writes the generated inputs of the benchmark into a folder:

    make_inputs.py FOLDER

synthetic-64MiB.ttf   a 64 MiB font with a sound sfnt layout: head, maxp,
                      name, post and one large private table, directory in
                      tag order, bodies back to back, correct checksums and
                      checkSumAdjustment, no gasp table
hostile-*.ttf         small files that claim far more than they hold
"""
import random
import struct
import sys
from pathlib import Path

# The font builder is shared with the tests.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from fontbuild import build_font, directory_only, many_empty_tables, padded  # noqa: E402

SYNTHETIC_SIZE = 64 * 1024 * 1024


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
    # Directory in tag order, bodies back to back, checksums and
    # checkSumAdjustment set.
    font = build_font(sorted({**small, b"XBIG": big}.items()), head_adjustment=True)
    assert len(font) == SYNTHETIC_SIZE
    return font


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
