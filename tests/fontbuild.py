"""Fonts and collections built byte by byte, for the Python tests and the
benchmark's generated inputs (bench/make_inputs.py imports this module).

Nothing here uses gaspall: the checksums and the binary-search fields are
worked out independently of it.
"""
import array
import struct
import sys

ENTRY = struct.Struct(">4sIII")


def padded(length):
    """`length` rounded up to the next multiple of 4."""
    return (length + 3) & ~3


def checksum(data):
    """The sum of the big-endian 32-bit words of `data`, the last word
    completed with zero bytes, modulo 2^32."""
    words = array.array("I", data + b"\0" * (padded(len(data)) - len(data)))
    assert words.itemsize == 4
    if sys.byteorder == "little":
        words.byteswap()
    return sum(words) & 0xFFFFFFFF


def search_fields(count):
    """searchRange, entrySelector and rangeShift of an offset table of `count`
    entries: p the largest power of two not above count (1 for 0), 16p,
    log2 p and 16 count - 16p, each kept in 16 bits."""
    p, k = 1, 0
    while 2 * p <= count:
        p, k = 2 * p, k + 1
    return (16 * p) & 0xFFFF, k, (16 * count - 16 * p) & 0xFFFF


def build_font(tables, pad_last=True, head_adjustment=False):
    """An sfnt file of `tables`, (tag, body) pairs in this directory order:
    the bodies in the same order from the end of the directory on, each
    padded with zero bytes to a multiple of 4 (the last one only when
    `pad_last`), every checksum and the search fields set. With
    `head_adjustment`, head's checkSumAdjustment is set so that the whole
    file sums to 0xB1B0AFBA; head's own checksum is that of its body as
    given."""
    count = len(tables)
    position = 12 + 16 * count
    entries, bodies, head_at = [], [], None
    for i, (tag, body) in enumerate(tables):
        entries.append(ENTRY.pack(tag, checksum(body), position, len(body)))
        if tag == b"head":
            head_at = position
        if pad_last or i + 1 < count:
            body += b"\0" * (padded(len(body)) - len(body))
        bodies.append(body)
        position += len(body)
    header = struct.pack(">IHHHH", 0x00010000, count, *search_fields(count))
    font = bytearray(header + b"".join(entries) + b"".join(bodies))
    if head_adjustment and head_at is not None:
        struct.pack_into(">I", font, head_at + 8, (0xB1B0AFBA - checksum(bytes(font))) & 0xFFFFFFFF)
    return bytes(font)


def build_collection(members):
    """A 'ttcf' file (version 1) of `members`, each a list of (tag, body)
    pairs; equal bodies are stored once and shared between the entries. The
    search fields are left 0."""
    header_size = 12 + 4 * len(members)
    offsets, at = [], header_size
    for tables in members:
        offsets.append(at)
        at += 12 + 16 * len(tables)
    stored, bodies = {}, b""
    for tables in members:
        for _, body in tables:
            if body not in stored:
                stored[body] = at + len(bodies)
                bodies += body + b"\0" * (padded(len(body)) - len(body))
    out = b"ttcf" + struct.pack(">HHI", 1, 0, len(members))
    out += b"".join(struct.pack(">I", o) for o in offsets)
    for tables in members:
        out += struct.pack(">IHHHH", 0x00010000, len(tables), 0, 0, 0)
        for tag, body in tables:
            out += ENTRY.pack(tag, checksum(body), stored[body], len(body))
    return out + bodies


def directory_only(entries, size):
    """An offset table and the given (tag, offset, length) entries (checksums
    0), zero-filled or cut to `size` bytes."""
    header = struct.pack(">IHHHH", 0x00010000, len(entries), *search_fields(len(entries)))
    data = header + b"".join(ENTRY.pack(tag, 0, offset, length) for tag, offset, length in entries)
    return (data + b"\0" * max(0, size - len(data)))[:size]


def many_empty_tables(with_gasp):
    """65,535 zero-length tables with distinct tags in descending tag order
    (the worst case for the directory sort), one of them gasp if asked."""
    keys = [0x61000000 + 256 * k for k in range(65535)]
    if with_gasp:
        keys[-1] = int.from_bytes(b"gasp", "big")
    keys.sort(reverse=True)
    end = 12 + 16 * len(keys)
    return directory_only([(k.to_bytes(4, "big"), end, 0) for k in keys], end)
