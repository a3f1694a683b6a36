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


# ---------------------------------------------------------------- TrueType outlines

# A simple glyph's three points, all on the curve, each coordinate a
# positive one-byte delta: (0,0), (100,0), (100,100).
_POINT_FLAGS = b"\x37\x37\x37"  # ON_CURVE | X_SHORT | Y_SHORT | X_SAME | Y_SAME
_POINT_XS, _POINT_YS = b"\x00\x64\x00", b"\x00\x00\x64"


def simple_glyph(instructions=b""):
    """A glyph of one contour of three points, carrying `instructions`
    (an instructionLength of 0 when empty)."""
    return (struct.pack(">hhhhhHH", 1, 0, 0, 100, 100, 2, len(instructions)) + instructions
            + _POINT_FLAGS + _POINT_XS + _POINT_YS)


def composite_glyph(component=0, instructions=None):
    """A composite glyph of one component, glyph `component` moved by
    byte offsets (ARGS_ARE_XY_VALUES); with `instructions` (bytes, maybe
    empty) it sets WE_HAVE_INSTRUCTIONS and ends with instructionLength and
    the instructions."""
    flags = 0x0002 | (0x0100 if instructions is not None else 0)
    out = struct.pack(">hhhhhHHbb", -1, 0, 0, 100, 100, flags, component, 10, 0)
    if instructions is not None:
        out += struct.pack(">H", len(instructions)) + instructions
    return out


def head_table(index_to_loc_format=0):
    """A 54-byte head: version 1.0, unitsPerEm 2048, checkSumAdjustment 0,
    and `index_to_loc_format` (0 short loca offsets, 1 long)."""
    return struct.pack(">IIIIHHqqhhhhHHhhh", 0x00010000, 0x00010000, 0, 0x5F0F3CF5, 0x000B,
                       2048, 0, 0, 0, 0, 100, 100, 0, 8, 2, index_to_loc_format, 0)


def truetype_tables(glyphs, long_offsets=False, extra=()):
    """(tag, body) pairs of a TrueType font whose glyf holds `glyphs` (their
    bytes, each padded to 4 bytes): head, maxp 1.0 with numGlyphs, loca
    (short offsets unless `long_offsets`), glyf, then `extra` pairs (fpgm,
    prep, cvt, name...)."""
    glyf, offsets = b"", [0]
    for glyph in glyphs:
        glyf += glyph + b"\0" * (padded(len(glyph)) - len(glyph))
        offsets.append(len(glyf))
    if long_offsets:
        loca = b"".join(struct.pack(">I", o) for o in offsets)
    else:
        loca = b"".join(struct.pack(">H", o // 2) for o in offsets)
    maxp = struct.pack(">IH", 0x00010000, len(glyphs)) + bytes(26)
    return ([(b"head", head_table(1 if long_offsets else 0)), (b"maxp", maxp),
             (b"loca", loca), (b"glyf", glyf)] + list(extra))


# ---------------------------------------------------------------- signatures

# An empty DSIG table: version 1, no signatures, flags 0.
EMPTY_DSIG = struct.pack(">IHH", 1, 0, 0)


def build_collection_v2(members, dsig):
    """A version 2 'ttcf' file of `members` (as build_collection lays them
    out) whose header names the signature block `dsig`, stored after every
    table, on a 4-byte boundary, under the tag 'DSIG'."""
    v1 = build_collection(members)
    count = len(members)
    header_end = 12 + 4 * count
    shift = 12
    out = bytearray(v1[:header_end] + bytes(12) + v1[header_end:])
    struct.pack_into(">HH", out, 4, 2, 0)
    offsets = [struct.unpack_from(">I", out, 12 + 4 * i)[0] + shift for i in range(count)]
    for i, offset in enumerate(offsets):
        struct.pack_into(">I", out, 12 + 4 * i, offset)
        tables = struct.unpack_from(">H", out, offset + 4)[0]
        for t in range(tables):
            at = offset + 12 + 16 * t + 8
            struct.pack_into(">I", out, at, struct.unpack_from(">I", out, at)[0] + shift)
    out += b"\0" * (padded(len(out)) - len(out))
    struct.pack_into(">4sII", out, header_end, b"DSIG", len(dsig), len(out))
    return bytes(out + dsig)
