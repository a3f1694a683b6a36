"""Writes the generated inputs of the benchmark into a folder:

    make_inputs.py FOLDER

synthetic-64MiB.ttf   a 64 MiB font with a sound sfnt layout: head, maxp,
                      name, post and one large private table (XBIG), directory
                      in tag order, bodies back to back in directory order,
                      correct checksums and checkSumAdjustment, no gasp
                      table. XBIG sorts first, so in the rewritten font,
                      bodies in tag order behind a directory one entry
                      longer, it lies 16 bytes further on than in the source
                      (the gasp body comes after it): every byte of it is
                      copied to an offset 16 bytes past the one it was read
                      from.
synthetic-64MiB-unsorted.ttf
                      the same tables and size, directory and bodies in the
                      order head, maxp, name, post, XBIG (not tag order): the
                      rewrite puts XBIG first, 88 bytes before where it was
                      (4008 bytes on, modulo a 4 KiB page), the other small
                      tables behind it.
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


def synthetic_font(big_body: bytes, in_tag_order: bool = True) -> bytes:
    """The synthetic font of SYNTHETIC_SIZE bytes; its large table is the
    start of `big_body`."""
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
    big = big_body[:SYNTHETIC_SIZE - used]
    # Bodies back to back in directory order, checksums and
    # checkSumAdjustment set; the directory in tag order (XBIG first), or
    # the small tables in tag order and XBIG last.
    tables = sorted({**small, b"XBIG": big}.items()) if in_tag_order else [*small.items(), (b"XBIG", big)]
    font = build_font(tables, head_adjustment=True)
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
    big_body = random.Random(20240601).randbytes(SYNTHETIC_SIZE)
    (folder / "synthetic-64MiB.ttf").write_bytes(synthetic_font(big_body))
    (folder / "synthetic-64MiB-unsorted.ttf").write_bytes(synthetic_font(big_body, in_tag_order=False))
    for name, make in HOSTILE.items():
        (folder / name).write_bytes(make())


if __name__ == "__main__":
    main()
