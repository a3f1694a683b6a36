#!/usr/bin/env python3
"""Option runs end to end: a table of command lines against the files they
leave and the bytes they print, and the tables they write read back.

usage: options_test.py GASPALL

Each case builds a folder of small fonts (folders, links and backups
among them), runs gaspall with a literal argument list, and checks the exit
status, standard output byte for byte, standard error (a run of more than
one font ends with its count there, worked out from the lines the case
expects; any other run writes nothing there), and every file and folder
below the folder afterwards. The cases cover the tables each option
writes, OpenType checksums in every option run, --auto's classes on glyf
fonts built here, --drop-dsig, -o OUT, folders walked, backups named among
the fonts, and the usage errors. Then the gasp tables of --symmetric and
--ranges are read back by FreeType (FT_Get_Gasp, through ctypes), by
fontTools, and by ots-sanitize, whose output must hold our gasp table byte
for byte (OTS drops or alters a table it rejects and still exits 0, so its
status alone proves nothing). Validators
missing from a machine are SKIPPED, and fail the test on CI.
Prints 'N passed, M failed' at the end.
"""

import collections
import ctypes
import ctypes.util
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fontbuild  # noqa: E402  (the tests' font builder)

ON_CI = os.environ.get("CI") == "true"
DEFAULT = struct.pack(">HHHH", 0, 1, 0xFFFF, 0x0003)
SYMMETRIC = struct.pack(">HHHH", 1, 1, 0xFFFF, 0x000F)
USAGE = (b"usage: gaspall FONT\n"
         b"       gaspall [--auto [--unhinted-flags FLAGS] | --symmetric |\n"
         b"                --ranges PPEM:FLAGS[,PPEM:FLAGS...]] [--keep-existing] [--drop-dsig]\n"
         b"               [--check | -o OUT] [--no-backup] [--json] [--] FONT|FOLDER...\n"
         b"       gaspall --help | --version\n")
NOBODY = 65534
# Where a failed line says the check that failed is: eight hex digits that
# differ between builds, matched by pattern wherever an expected output
# holds this text.
AT = b"(at XXXXXXXX)"
UNCHANGED = b"The font is unchanged. " + AT
# A font cut short, as its failed line says it: the message, the reason
# (the check of the font's structure that failed) and where the font is.
SHORT = b"Read beyond end of file. "
CUT_DIRECTORY = SHORT + b"The table directory runs past the end. " + UNCHANGED
CUT_OFFSET_TABLE = SHORT + b"The offset table runs past the end. " + UNCHANGED


def gasp_body(version, ranges):
    return struct.pack(">HH", version, len(ranges)) + b"".join(
        struct.pack(">HH", ppem, flags) for ppem, flags in ranges)


HAND_TUNED = gasp_body(1, [(8, 0x000A), (16, 0x0007), (0xFFFF, 0x000F)])


def base_tables():
    head = struct.pack(">IIIIHHqqhhhhHHhhh", 0x00010000, 0x00010000, 0, 0x5F0F3CF5,
                       0x000B, 2048, 0, 0, 0, -500, 2000, 1900, 0, 8, 2, 1, 0)
    maxp = struct.pack(">IH", 0x00005000, 3)
    name = b"gaspall option fixture"
    return [(b"head", head), (b"maxp", maxp), (b"name", name)]


def font_without_gasp():
    return fontbuild.build_font(base_tables())


def font_with_gasp(body=HAND_TUNED):
    return fontbuild.build_font(base_tables() + [(b"gasp", body)])


def collection_some_with_gasp():
    tables = base_tables()
    return fontbuild.build_collection([tables, tables + [(b"gasp", HAND_TUNED)]])


# Glyph programs for the --auto fixtures: PUSHB[0] 1, POP.
PROGRAM = b"\xb0\x01\x21"
UNINSTRUCTED_GLYPHS = [fontbuild.simple_glyph(), fontbuild.composite_glyph(0)]
AUTO_INSTRUCTED = gasp_body(1, [(0xFFFF, 0x000F)])
AUTO_UNINSTRUCTED = gasp_body(1, [(0xFFFF, 0x000A)])


def outline_font(glyphs, extra=(), long_offsets=False, head_adjustment=False):
    """A TrueType font of `glyphs` (glyf, loca, head, maxp), a name table
    and `extra` tables."""
    tables = fontbuild.truetype_tables(glyphs, long_offsets,
                                       [(b"name", b"gaspall outline fixture")] + list(extra))
    return fontbuild.build_font(tables, head_adjustment=head_adjustment)


def cff_tables(tag=b"CFF "):
    """A font whose outlines are CFF (or CFF2): the table's bytes are not
    read, only its tag."""
    return base_tables() + [(tag, b"\x01\x00\x04\x01 gaspall")]


def with_dsig(tables):
    return tables + [(b"DSIG", fontbuild.EMPTY_DSIG)]


def word_sum(data):
    return fontbuild.checksum(data)


def head_checksums_right(data, base=0):
    """(the head entry's checksum is the OpenType one, the whole file sums
    to 0xB1B0AFBA), worked out here."""
    count = struct.unpack_from(">H", data, base + 4)[0]
    for i in range(count):
        tag, checksum, offset, length = struct.unpack_from(">4sIII", data, base + 12 + 16 * i)
        if tag == b"head":
            body = bytearray(data[offset:offset + length])
            body[8:12] = b"\0\0\0\0"
            return checksum == word_sum(bytes(body)), word_sum(data) == 0xB1B0AFBA
    return None, word_sum(data) == 0xB1B0AFBA


def stale_adjustment(data):
    """`data` with head's checkSumAdjustment changed: only the whole-font
    checksum is then wrong."""
    out = bytearray(data)
    count = struct.unpack_from(">H", data, 4)[0]
    for i in range(count):
        tag, _, offset, _ = struct.unpack_from(">4sIII", data, 12 + 16 * i)
        if tag == b"head":
            out[offset + 8] ^= 0x5A
    return bytes(out)


def compiled_with(data, version, ranges):
    """`data` saved by fontTools with this gasp table: the tables in
    fontTools' own order and with its checksums, as a font compiler leaves
    them. None without fontTools."""
    try:
        from fontTools.ttLib import TTFont, newTable
    except ImportError:
        return None
    import io
    font = TTFont(io.BytesIO(data))
    gasp = newTable("gasp")
    gasp.version = version
    gasp.gaspRange = dict(ranges)
    font["gasp"] = gasp
    out = io.BytesIO()
    font.save(out)
    return out.getvalue()


def tables_of(data, base=0):
    """{tag: body} of the sfnt directory at `base`."""
    count = struct.unpack_from(">H", data, base + 4)[0]
    out = {}
    for i in range(count):
        tag, _, offset, length = struct.unpack_from(">4sIII", data, base + 12 + 16 * i)
        out.setdefault(tag, data[offset:offset + length])
    return out


def member_bases(data):
    count = struct.unpack_from(">I", data, 8)[0]
    return [struct.unpack_from(">I", data, 12 + 4 * i)[0] for i in range(count)]


def without_adjustment(data):
    """`data` with head's checkSumAdjustment zero: what is left when only
    the whole-font checksum differs."""
    out = bytearray(data)
    count = struct.unpack_from(">H", data, 4)[0]
    for i in range(count):
        tag, _, offset, _ = struct.unpack_from(">4sIII", data, 12 + 16 * i)
        if tag == b"head":
            out[offset + 8:offset + 12] = bytes(4)
    return bytes(out)


# In a Folder's files: a symbolic link holding `target`, and a second name
# (a hard link) of the file named `name` in the folder, made after it.
Link = collections.namedtuple("Link", "target")
HardLink = collections.namedtuple("HardLink", "name")


class Folder:
    """A new folder holding `files`: {relative path: bytes, Link, HardLink,
    or None for a folder (a path ending in /)}, made in order."""

    def __init__(self, scratch, files):
        self.path = tempfile.mkdtemp(dir=scratch)
        for name, data in files.items():
            path = os.path.join(self.path, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if isinstance(data, Link):
                os.symlink(data.target, path)
            elif isinstance(data, HardLink):
                os.link(os.path.join(self.path, data.name), path)
            elif data is not None:
                with open(path, "wb") as f:
                    f.write(data)

    def state(self):
        """Everything below the folder, as `tree` gives it: no link is
        followed."""
        out = {}
        for root, folders, files in os.walk(self.path):
            for name in folders + files:
                path = os.path.join(root, name)
                key = os.path.relpath(path, self.path)
                if os.path.islink(path):
                    out[key] = Link(os.readlink(path))
                elif os.path.isdir(path):
                    out[key + "/"] = None
                else:
                    with open(path, "rb") as f:
                        out[key] = f.read()
        return out


def tree(files):
    """What Folder(files).state() holds: every folder on the way as
    "PATH/": None, a hard link as the bytes of the file it names."""
    out = {}
    for name, data in files.items():
        parts = name.rstrip("/").split("/")
        for i in range(1, len(parts)):
            out["/".join(parts[:i]) + "/"] = None
        out[name] = files[data.name] if isinstance(data, HardLink) else data
    return out


def run(binary, folder, args):
    proc = subprocess.run([binary] + args, cwd=folder.path, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return proc.returncode, proc.stdout, proc.stderr


def alone(binary, scratch, options, data, name="f.ttf"):
    """The file that `gaspall OPTIONS NAME` makes of `data` on its own."""
    folder = Folder(scratch, {name: data})
    status, out, _ = run(binary, folder, options + [name])
    assert status == 0, (options, out)
    return folder.state()[name]


# ---------------------------------------------------------------- the table

def cases(binary, scratch):
    plain = font_without_gasp()
    tuned = font_with_gasp()
    truncated = plain[:40]
    collection = collection_some_with_gasp()
    # The plain run keeps the plain run's checksums; every option run,
    # with or without a table option, writes OpenType's.
    plain_run = alone(binary, scratch, [], plain)
    with_default = alone(binary, scratch, ["--"], plain)
    with_symmetric = alone(binary, scratch, ["--symmetric"], plain)
    # A hand-tuned table in a font already laid out as the tool lays it out.
    tuned_written = alone(binary, scratch, ["--ranges", "8:0xA,16:0x7,65535:0xF"], plain)
    usage_error = lambda what: (2, b"gaspall: " + what + b"\n" + USAGE)  # noqa: E731
    untouched = lambda files: lambda s: s == tree(files)  # noqa: E731

    yield ("--symmetric writes version 1, one range 65535:0x000F",
           {"f.ttf": plain}, ["--symmetric", "f.ttf"], (0, b"f.ttf: done\n"),
           lambda s: tables_of(s["f.ttf"])[b"gasp"] == SYMMETRIC and s["f.ttf.$00"] == plain)
    yield ("--symmetric writes the head checksums as OpenType defines them",
           {"f.ttf": plain}, ["--symmetric", "f.ttf"], (0, b"f.ttf: done\n"),
           lambda s: head_checksums_right(s["f.ttf"]) == (True, True))
    yield ("the plain edit in an option run: the plain run's font, with OpenType checksums",
           {"f.ttf": plain}, ["--", "f.ttf"], (0, b"f.ttf: done\n"),
           lambda s: without_adjustment(s["f.ttf"]) == without_adjustment(plain_run)
           and head_checksums_right(s["f.ttf"]) == (True, True)
           and head_checksums_right(plain_run) == (True, False) and s["f.ttf.$00"] == plain)
    yield ("--ranges writes exactly the ranges, version 1 for a flag above 3",
           {"f.ttf": plain}, ["--ranges", "8:2,16:0x7,65535:0xF", "f.ttf"], (0, b"f.ttf: done\n"),
           lambda s: tables_of(s["f.ttf"])[b"gasp"] ==
           gasp_body(1, [(8, 2), (16, 7), (0xFFFF, 0xF)]))
    yield ("--ranges with flags up to 3 writes version 0",
           {"f.ttf": plain}, ["--ranges", "0:0,9:1,65535:3", "f.ttf"], (0, b"f.ttf: done\n"),
           lambda s: tables_of(s["f.ttf"])[b"gasp"] == gasp_body(0, [(0, 0), (9, 1), (0xFFFF, 3)]))
    yield ("-- alone: the default table, and a font named like an option after it",
           {"--check": plain}, ["--", "--check"], (0, b"--check: done\n"),
           lambda s: s["--check"] == with_default and s["--check.$00"] == plain)
    yield ("a font named like an option needs ./ in the plain run",
           {"--check": plain}, ["./--check"], (0, b""),
           lambda s: s["--check"] == plain_run)
    yield ("an empty argument before an option still makes an option run",
           {"f.ttf": plain}, ["", "--symmetric", "", "f.ttf", ""], (0, b"f.ttf: done\n"),
           lambda s: s["f.ttf"] == with_symmetric)
    yield ("several fonts without options: each rewritten, one line each",
           {"a.ttf": plain, "b.ttf": plain}, ["a.ttf", "", "b.ttf"],
           (0, b"a.ttf: done\nb.ttf: done\n"),
           lambda s: s["a.ttf"] == s["b.ttf"] == with_default and s["b.ttf.$00"] == plain
           and head_checksums_right(s["a.ttf"]) == (True, True))
    yield ("an option after the fonts applies to them all",
           {"a.ttf": plain, "b.ttf": plain}, ["a.ttf", "b.ttf", "--symmetric"],
           (0, b"a.ttf: done\nb.ttf: done\n"),
           lambda s: s["a.ttf"] == s["b.ttf"] == with_symmetric)
    yield ("a font that already has the table is left alone: ok, nothing moved",
           {"a.ttf": with_symmetric, "d.ttf": with_default}, ["--symmetric", "a.ttf", "--", "d.ttf"],
           (0, b"a.ttf: ok\nd.ttf: done\n"),
           lambda s: s["a.ttf"] == with_symmetric and "a.ttf.$00" not in s
           and s["d.ttf"] == with_symmetric)
    yield ("--no-backup: the new font is in place and no backup is left; a right font untouched",
           {"p.ttf": plain, "s.ttf": with_symmetric}, ["--no-backup", "--symmetric", "p.ttf", "s.ttf"],
           (0, b"p.ttf: done\ns.ttf: ok\n"),
           lambda s: s == {"p.ttf": with_symmetric, "s.ttf": with_symmetric})
    yield ("--no-backup: a font that fails keeps its name and bytes; the others keep no backup",
           {"x.ttf": truncated, "p.ttf": plain}, ["--no-backup", "--", "x.ttf", "p.ttf"],
           (1, b"x.ttf: failed: " + CUT_DIRECTORY + b"\np.ttf: done\n"),
           lambda s: s == {"x.ttf": truncated, "p.ttf": with_default})
    yield ("--keep-existing: a font with gasp is kept, nothing moved; one without is done",
           {"t.ttf": tuned, "p.ttf": plain}, ["--keep-existing", "--symmetric", "t.ttf", "p.ttf"],
           (0, b"t.ttf: kept\np.ttf: done\n"),
           lambda s: set(s) == {"t.ttf", "p.ttf", "p.ttf.$00"} and s["t.ttf"] == tuned
           and s["p.ttf"] == with_symmetric)
    yield ("--keep-existing on a collection: the member with gasp keeps it, the other gets one",
           {"c.ttc": collection}, ["--keep-existing", "c.ttc"], (0, b"c.ttc: done\n"),
           lambda s: [tables_of(s["c.ttc"], b).get(b"gasp") for b in member_bases(s["c.ttc"])]
           == [DEFAULT, HAND_TUNED] and s["c.ttc.$00"] == collection)
    yield ("--keep-existing on a collection whose members all have gasp: kept",
           {"k.ttc": fontbuild.build_collection([base_tables() + [(b"gasp", HAND_TUNED)]] * 2)},
           ["--keep-existing", "k.ttc"], (0, b"k.ttc: kept\n"),
           lambda s: set(s) == {"k.ttc"})
    yield ("--check: every font ok gives 0 and moves nothing",
           {"a.ttf": with_default, "b.ttf": with_default}, ["--check", "a.ttf", "b.ttf"],
           (0, b"a.ttf: ok\nb.ttf: ok\n"), untouched({"a.ttf": with_default, "b.ttf": with_default}))
    yield ("--check: one that would change gives 1, with its old and new gasp",
           {"a.ttf": with_default, "t.ttf": tuned}, ["--check", "a.ttf", "t.ttf"],
           (1, b"a.ttf: ok\nt.ttf: would change: v1 8:0x000A,16:0x0007,65535:0x000F -> "
               b"v0 65535:0x0003\n"),
           untouched({"a.ttf": with_default, "t.ttf": tuned}))
    yield ("--check --symmetric: the right table with a stale whole-font checksum",
           {"s.ttf": stale_adjustment(with_symmetric)}, ["--check", "--symmetric", "s.ttf"],
           (1, b"s.ttf: would change: checksums\n"),
           untouched({"s.ttf": stale_adjustment(with_symmetric)}))
    yield ("--symmetric mends a stale whole-font checksum",
           {"s.ttf": stale_adjustment(with_symmetric)}, ["--symmetric", "s.ttf"],
           (0, b"s.ttf: done\n"),
           lambda s: head_checksums_right(s["s.ttf"]) == (True, True))
    yield ("--check without a table option judges the checksums too",
           {"s.ttf": stale_adjustment(with_default), "p.ttf": plain_run, "d.ttf": with_default},
           ["--check", "s.ttf", "p.ttf", "d.ttf"],
           (1, b"s.ttf: would change: checksums\np.ttf: would change: checksums\nd.ttf: ok\n"),
           untouched({"s.ttf": stale_adjustment(with_default), "p.ttf": plain_run,
                      "d.ttf": with_default}))
    yield ("several fonts without options mend the plain run's checksums",
           {"p.ttf": plain_run, "q.ttf": plain_run}, ["p.ttf", "q.ttf"],
           (0, b"p.ttf: done\nq.ttf: done\n"),
           lambda s: s == {"p.ttf": with_default, "q.ttf": with_default,
                           "p.ttf.$00": plain_run, "q.ttf.$00": plain_run})
    yield ("--check: a failure gives 2 and nothing is moved, not even the damaged font",
           {"a.ttf": with_default, "p.ttf": plain, "x.ttf": truncated},
           ["--check", "--symmetric", "a.ttf", "p.ttf", "x.ttf", "missing.ttf"],
           (2, b"a.ttf: would change: v0 65535:0x0003 -> v1 65535:0x000F\n"
               b"p.ttf: would change: none -> v1 65535:0x000F\n"
               b"x.ttf: failed: " + CUT_DIRECTORY + b"\n"
               b"missing.ttf: failed: File not found. " + AT + b"\n"),
           untouched({"a.ttf": with_default, "p.ttf": plain, "x.ttf": truncated}))
    yield ("--check --keep-existing: a font with its own gasp is ok",
           {"t.ttf": tuned_written, "u.ttf": tuned}, ["--check", "--keep-existing", "t.ttf", "u.ttf"],
           (0, b"t.ttf: ok\nu.ttf: ok\n"), untouched({"t.ttf": tuned_written, "u.ttf": tuned}))
    yield ("a failure in the middle of a run does not end it, and leaves that font in place",
           {"a.ttf": plain, "x.ttf": truncated, "c.ttf": plain},
           ["--symmetric", "a.ttf", "x.ttf", "c.ttf"],
           (1, b"a.ttf: done\nx.ttf: failed: " + CUT_DIRECTORY +
               b"\nc.ttf: done\n"),
           lambda s: s["a.ttf"] == s["c.ttf"] == with_symmetric and s["x.ttf"] == truncated
           and "x.ttf.$00" not in s)
    yield ("damaged and foreign files keep their names: nothing moves before the new font is ready",
           {"x.ttf": truncated, "e.ttf": b"", "n.ttf": b"wOF2" + plain[4:], "t.ttf": b"\0\1\0"},
           ["--symmetric", "x.ttf", "e.ttf", "n.ttf", "t.ttf"],
           (1, b"x.ttf: failed: " + CUT_DIRECTORY + b"\n"
               b"e.ttf: failed: " + CUT_OFFSET_TABLE + b"\n"
               b"n.ttf: failed: Not a TrueType or OpenType font. " + UNCHANGED + b"\n"
               b"t.ttf: failed: " + CUT_OFFSET_TABLE + b"\n"),
           untouched({"x.ttf": truncated, "e.ttf": b"", "n.ttf": b"wOF2" + plain[4:],
                      "t.ttf": b"\0\1\0"}))
    yield ("control bytes in a name are shown as \\xNN, a backslash as \\\\",
           {}, ["--check", "a\tb\x7f\\.ttf"],
           (2, b"a\\x09b\\x7F\\\\.ttf: failed: File not found. " + AT + b"\n"), untouched({}))
    yield ("--help, with other options, prints the help", {}, ["--check", "--help"],
           (0, HELP), untouched({}))
    yield ("-h is --help", {}, ["-h"], (0, HELP), untouched({}))
    yield ("--version prints the project's version", {}, ["--version"],
           (0, b"gaspall " + VERSION + b"\n"), untouched({}))
    for args, what in [
            (["--ranges", "8:2,65534:3", "f.ttf"], b"the last range must reach 65535 ppem"),
            (["--ranges", "8:2,8:3,65535:3", "f.ttf"], b"the ppem values must rise strictly"),
            (["--ranges", "8:2,,65535:3", "f.ttf"], b"a range's ppem must be 0 to 65535"),
            (["--ranges", "8:2, 65535:3", "f.ttf"], b"a range's ppem must be 0 to 65535"),
            (["--ranges", "65536:1", "f.ttf"], b"a range's ppem must be 0 to 65535"),
            (["--ranges", "65535:0x10", "f.ttf"], b"a range's flags must be 0 to 0x000F"),
            (["--ranges", "65535:16", "f.ttf"], b"a range's flags must be 0 to 0x000F"),
            (["--ranges", "65535", "f.ttf"], b"each range is PPEM:FLAGS"),
            (["--ranges", "65535:3,", "f.ttf"], b"a range's ppem must be 0 to 65535"),
            (["--ranges"], b"--ranges needs PPEM:FLAGS[,PPEM:FLAGS...]"),
            (["--symmetric", "--ranges", "65535:3", "f.ttf"],
             b"--symmetric and --ranges cannot be combined"),
            (["--check", "--check", "f.ttf"], b"--check is given twice"),
            (["--symmetric", "--symmetric", "f.ttf"], b"--symmetric is given twice"),
            (["--keep-existing"], b"no font is named"),
            (["--check", "--", ""], b"no font is named"),
            (["--symetric", "f.ttf"], b"unknown option --symetric (did you mean --symmetric?)"
                                      + UNKNOWN_TAIL),
            (["f.ttf", "--chek"], b"unknown option --chek (did you mean --check?)" + UNKNOWN_TAIL),
            (["--keepexisting", "f.ttf"],
             b"unknown option --keepexisting (did you mean --keep-existing?)" + UNKNOWN_TAIL),
            (["--f.ttf"], b"unknown option --f.ttf" + UNKNOWN_TAIL)]:
        yield ("usage error: " + " ".join(args), {"f.ttf": plain}, args, usage_error(what),
               untouched({"f.ttf": plain}))
    # The newer options' usage errors, beside a second font and a folder of
    # fonts: nothing is read or written.
    usage_files = {"f.ttf": plain, "g.ttf": plain, "dir/h.ttf": plain}
    auto_alone = (b"--auto chooses each font's table: it cannot be combined with --symmetric "
                  b"or --ranges")
    flags_wrong = b"--unhinted-flags takes FLAGS, 0 to 0x000F"
    no_out = b"--output needs OUT, the path of the new font"
    for args, what in [
            (["--auto", "--symmetric", "f.ttf"], auto_alone),
            (["--ranges", "65535:3", "f.ttf", "--auto"], auto_alone),
            (["--unhinted-flags", "3", "f.ttf"], b"--unhinted-flags needs --auto"),
            (["--symmetric", "--unhinted-flags", "3", "f.ttf"], b"--unhinted-flags needs --auto"),
            (["--auto", "--unhinted-flags", "16", "f.ttf"], flags_wrong),
            (["--auto", "--unhinted-flags", "0x10", "f.ttf"], flags_wrong),
            (["--auto", "--unhinted-flags", "abc", "f.ttf"], flags_wrong),
            (["--auto", "--unhinted-flags", "", "f.ttf"], flags_wrong),
            (["--auto", "--unhinted-flags", "0xA,", "f.ttf"], flags_wrong),
            (["--auto", "--unhinted-flags", "-1", "f.ttf"], flags_wrong),
            (["f.ttf", "--auto", "--unhinted-flags"], b"--unhinted-flags needs FLAGS, 0 to 0x000F"),
            (["--auto", "--unhinted-flags", "2", "--unhinted-flags", "2", "f.ttf"],
             b"--unhinted-flags is given twice"),
            (["--auto", "--auto", "f.ttf"], b"--auto is given twice"),
            (["--drop-dsig", "f.ttf", "--drop-dsig"], b"--drop-dsig is given twice"),
            (["-o", "out.ttf", "f.ttf", "g.ttf"], b"--output takes one font"),
            (["-o", "out.ttf", "--", "f.ttf", "g.ttf"], b"--output takes one font"),
            (["-o", "out.ttf", "dir"], b"--output takes one font, not a folder"),
            (["--output", "out.ttf", "dir/"], b"--output takes one font, not a folder"),
            (["-o", "out.ttf", "--check", "f.ttf"], b"--output cannot be combined with --check"),
            (["--no-backup", "-o", "out.ttf", "f.ttf"],
             b"--output makes no backup: it cannot be combined with --no-backup"),
            (["f.ttf", "-o"], no_out),
            (["-o", "", "f.ttf"], no_out),
            (["-o", "out.ttf"], b"no font is named"),
            (["-o", "a.ttf", "--output", "b.ttf", "f.ttf"], b"--output is given twice")]:
        yield ("usage error: " + " ".join(args), usage_files, args, usage_error(what),
               untouched(usage_files))
    yield from output_cases(plain, truncated, with_default, with_symmetric, tuned)
    yield from folder_cases(plain, collection, with_symmetric,
                            alone(binary, scratch, ["--symmetric"], collection, "c.ttc"), untouched)
    yield from backup_name_cases(plain, truncated, with_symmetric, untouched)
    yield from dsig_cases(with_default, untouched)
    yield from auto_cases(plain, tuned, untouched)
    yield ("--check --keep-existing: a font without gasp would get the table",
           {"p.ttf": plain, "t.ttf": tuned}, ["--check", "--keep-existing", "p.ttf", "t.ttf"],
           (1, b"p.ttf: would change: none -> v0 65535:0x0003\nt.ttf: ok\n"),
           untouched({"p.ttf": plain, "t.ttf": tuned}))
    yield ("the count on standard error: three fonts, one failed and one skipped",
           {"a.ttf": plain, "a.ttf.$00": plain, "x.ttf": truncated},
           ["--symmetric", "a.ttf", "a.ttf.$00", "x.ttf"],
           (1, b"a.ttf: done\na.ttf.$00: skipped (the backup of a.ttf)\n"
               b"x.ttf: failed: " + CUT_DIRECTORY + b"\n",
            b"3 fonts: 1 done, 0 ok, 0 kept, 0 would change, 1 failed, 1 skipped\n"),
           lambda s: s == {"a.ttf": with_symmetric, "a.ttf.$00": plain, "a.ttf.$01": plain,
                           "x.ttf": truncated})
    yield ("the count of a check: ok, would change, failed and skipped",
           {"a.ttf": with_default, "p.ttf": plain, "p.ttf.$00": plain, "x.ttf": truncated},
           ["--check", "a.ttf", "p.ttf", "p.ttf.$00", "x.ttf"],
           (2, b"a.ttf: ok\np.ttf: would change: none -> v0 65535:0x0003\n"
               b"p.ttf.$00: skipped (the backup of p.ttf)\n"
               b"x.ttf: failed: " + CUT_DIRECTORY + b"\n",
            b"4 fonts: 0 done, 1 ok, 0 kept, 1 would change, 1 failed, 1 skipped\n"),
           untouched({"a.ttf": with_default, "p.ttf": plain, "p.ttf.$00": plain,
                      "x.ttf": truncated}))
    yield ("the count counts lines: empty arguments and an empty folder add none",
           {"p.ttf": plain, "empty/": None}, ["--symmetric", "", "empty", "p.ttf", ""],
           (0, b"p.ttf: done\n", b""),
           lambda s: s == {"p.ttf": with_symmetric, "p.ttf.$00": plain, "empty/": None})


def output_cases(plain, truncated, with_default, with_symmetric, tuned):
    """-o OUT: the new font in OUT, which takes the place of what was there;
    the font itself never touched and no backup made."""
    yield ("-o writes the new font to OUT only: the font untouched, no backup anywhere",
           {"p.ttf": plain}, ["--symmetric", "-o", "out.ttf", "p.ttf"], (0, b"p.ttf: done\n"),
           lambda s: s == {"p.ttf": plain, "out.ttf": with_symmetric})
    yield ("--output after the font, into another folder, with the plain edit",
           {"p.ttf": plain, "sub/": None}, ["p.ttf", "--output", "sub/new.ttf"],
           (0, b"p.ttf: done\n"),
           lambda s: s == tree({"p.ttf": plain, "sub/new.ttf": with_default}))
    yield ("-o: a font already right is still written to OUT, as it is: ok",
           {"s.ttf": with_symmetric}, ["--symmetric", "-o", "out.ttf", "s.ttf"],
           (0, b"s.ttf: ok\n"), lambda s: s == {"s.ttf": with_symmetric, "out.ttf": with_symmetric})
    yield ("-o --keep-existing: a font kept is written to OUT as it is",
           {"t.ttf": tuned}, ["--keep-existing", "-o", "out.ttf", "t.ttf"],
           (0, b"t.ttf: kept\n"), lambda s: s == {"t.ttf": tuned, "out.ttf": tuned})
    yield ("-o replaces the file at OUT",
           {"p.ttf": plain, "out.ttf": b"an older build"},
           ["--symmetric", "-o", "out.ttf", "p.ttf"],
           (0, b"p.ttf: done\n"), lambda s: s == {"p.ttf": plain, "out.ttf": with_symmetric})
    yield ("-o replaces a link at OUT, not the file it leads to",
           {"p.ttf": plain, "other.ttf": b"other", "out.ttf": Link("other.ttf")},
           ["--symmetric", "-o", "out.ttf", "p.ttf"], (0, b"p.ttf: done\n"),
           lambda s: s == {"p.ttf": plain, "other.ttf": b"other", "out.ttf": with_symmetric})
    itself = {"p.ttf": plain, "link.ttf": Link("p.ttf"), "chain.ttf": Link("link.ttf"),
              "hard.ttf": HardLink("p.ttf"), "sub/": None}
    for out, font in [("p.ttf", "p.ttf"), ("./p.ttf", "p.ttf"), ("sub/../p.ttf", "p.ttf"),
                      ("link.ttf", "p.ttf"), ("chain.ttf", "p.ttf"), ("hard.ttf", "p.ttf"),
                      ("p.ttf", "link.ttf")]:
        yield ("-o %s onto the font %s itself: failed before anything is written" % (out, font),
               itself, ["--symmetric", "-o", out, font],
               (1, font.encode() + b": failed: The output is the font itself. " + UNCHANGED
                + b"\n"), lambda s: s == tree(itself))
    yield ("-o onto a folder: failed, the font unchanged",
           {"p.ttf": plain, "sub/": None}, ["-o", "sub", "p.ttf"],
           (1, b"p.ttf: failed: Not a regular file. " + UNCHANGED + b"\n"),
           lambda s: s == {"p.ttf": plain, "sub/": None})
    yield ("-o into a folder that is missing: failed, the font unchanged",
           {"p.ttf": plain}, ["-o", "none/out.ttf", "p.ttf"],
           (1, b"p.ttf: failed: Invalid filename. " + UNCHANGED + b"\n"),
           lambda s: s == {"p.ttf": plain})
    yield ("-o from a damaged font: failed, OUT not made",
           {"x.ttf": truncated}, ["-o", "out.ttf", "x.ttf"],
           (1, b"x.ttf: failed: " + CUT_DIRECTORY + b"\n"),
           lambda s: s == {"x.ttf": truncated})
    yield ("-o is an option before --; after it, the name of a font",
           {"-o": plain}, ["--symmetric", "--", "-o"], (0, b"-o: done\n"),
           lambda s: s == {"-o": with_symmetric, "-o.$00": plain})


def folder_cases(plain, collection, with_symmetric, collection_symmetric, untouched):
    """A folder walked depth first, each folder's entries in the order of
    their names' bytes, taking names with a font's suffix in any case."""
    files = {
        "fonts/B.ttf": plain,
        "fonts/Upper.TTF": plain,
        "fonts/Z/k.Otc": collection,
        "fonts/_.ttf": plain,
        "fonts/a/b/y.ttc": collection,
        "fonts/a/font.ttf.bak": plain,      # not a font's suffix
        "fonts/a/linked": Link("../../elsewhere"),  # a folder's link: not entered
        "fonts/a/notes.txt": b"notes",
        "fonts/a/x.Otf": plain,
        "fonts/a/x.Otf.$00": plain,         # a backup: no font's suffix
        "fonts/a-b.ttf": plain,             # after a's fonts, though "a-" sorts before "a/"
        "fonts/dir.ttf/in.otf": plain,      # a folder named like a font is walked
        "fonts/flink.ttf": Link("../elsewhere/f.ttf"),  # a font's link: run as a font
        "fonts/web.woff": plain,
        "elsewhere/f.ttf": plain,
        "elsewhere/g.ttf": plain,
    }
    order = ["B.ttf", "Upper.TTF", "Z/k.Otc", "_.ttf", "a/b/y.ttc", "a/x.Otf", "a-b.ttf",
             "dir.ttf/in.otf", "flink.ttf"]
    for folder in ("fonts", "fonts/", "./fonts"):
        shown = folder.rstrip("/") + "/"
        yield ("--check over the folder %s: one line a font, named %sPATH, in walk order"
               % (folder, shown), files, ["--check", "--symmetric", folder],
               (1, b"".join((shown + name).encode() + b": would change: none -> v1 65535:0x000F\n"
                            for name in order)), untouched(files))
    # Each font as its run alone leaves it.
    alone_of = {plain: with_symmetric, collection: collection_symmetric}
    right = {name: alone_of.get(data, data) for name, data in files.items()}
    yield ("--check over a folder of right fonts: every font ok",
           right, ["--check", "--symmetric", "fonts"],
           (0, b"".join(b"fonts/" + name.encode() + b": ok\n" for name in order)),
           untouched(right))
    after = tree(files)
    for name in order:
        path = "fonts/" + name
        after[path + (".$01" if name == "a/x.Otf" else ".$00")] = files[path]
        # The link's own name gets the new font; its target is untouched.
        source = files[path] if isinstance(files[path], bytes) else files["elsewhere/f.ttf"]
        after[path] = alone_of[source]
    yield ("a run over the folder/: each font rewritten beside its backup, nothing else",
           files, ["--symmetric", "fonts/"],
           (0, b"".join(b"fonts/" + name.encode() + b": done\n" for name in order)),
           lambda s: s == after)
    yield ("gaspall FOLDER alone is the plain run, which refuses it",
           files, ["fonts"],
           (1, b"Exception EInOutError in module gaspall at XXXXXXXX.\nNot a regular file.\r\n"),
           untouched(files))


def backup_name_cases(plain, truncated, with_symmetric, untouched):
    """A named argument ending in .$XX or .$$$ beside an entry of the name
    without that ending is a backup: skipped, its bytes untouched, the exit
    status as the fonts make it."""
    yield ("a backup named beside its font is skipped and untouched; the font's is .$01",
           {"A.ttf": plain, "A.ttf.$00": plain}, ["--symmetric", "A.ttf", "A.ttf.$00"],
           (0, b"A.ttf: done\nA.ttf.$00: skipped (the backup of A.ttf)\n"),
           lambda s: s == {"A.ttf": with_symmetric, "A.ttf.$00": plain, "A.ttf.$01": plain})
    yield ("a skipped backup leaves --check's 0 as it is; .$FF, .$3a and .$$$ are backups",
           {"s.ttf": with_symmetric, "s.ttf.$FF": plain, "s.ttf.$3a": plain, "s.ttf.$$$": plain},
           ["--check", "--symmetric", "s.ttf.$FF", "s.ttf", "s.ttf.$3a", "s.ttf.$$$"],
           (0, b"s.ttf.$FF: skipped (the backup of s.ttf)\ns.ttf: ok\n"
               b"s.ttf.$3a: skipped (the backup of s.ttf)\n"
               b"s.ttf.$$$: skipped (the backup of s.ttf)\n"),
           untouched({"s.ttf": with_symmetric, "s.ttf.$FF": plain, "s.ttf.$3a": plain,
                      "s.ttf.$$$": plain}))
    yield ("a skipped backup leaves a failure's 1 as it is",
           {"x.ttf": truncated, "x.ttf.$00": plain}, ["--symmetric", "x.ttf", "x.ttf.$00"],
           (1, b"x.ttf: failed: " + CUT_DIRECTORY + b"\n"
               b"x.ttf.$00: skipped (the backup of x.ttf)\n"),
           untouched({"x.ttf": truncated, "x.ttf.$00": plain}))
    yield ("a backup alone is skipped: one line, exit 0, no count",
           {"s.ttf": plain, "s.ttf.$00": plain}, ["--check", "s.ttf.$00"],
           (0, b"s.ttf.$00: skipped (the backup of s.ttf)\n"),
           untouched({"s.ttf": plain, "s.ttf.$00": plain}))
    yield ("a backup beside its font in a folder, named with the folder",
           {"d/s.ttf": plain, "d/s.ttf.$00": plain}, ["--check", "d/s.ttf.$00"],
           (0, b"d/s.ttf.$00: skipped (the backup of d/s.ttf)\n"),
           untouched({"d/s.ttf": plain, "d/s.ttf.$00": plain}))
    yield ("a backup's name with nothing beside it is run as a font (.$00 and .$$$)",
           {"lone.ttf.$00": plain, "C.ttf.$$$": plain},
           ["--symmetric", "lone.ttf.$00", "C.ttf.$$$"],
           (0, b"lone.ttf.$00: done\nC.ttf.$$$: done\n"),
           lambda s: s == {"lone.ttf.$00": with_symmetric, "lone.ttf.$00.$00": plain,
                           "C.ttf.$$$": with_symmetric, "C.ttf.$$$.$00": plain})
    not_backups = {"A.ttf": with_symmetric, "A.ttf.$0g": plain, "A.ttf.$0": plain,
                   "A.ttf$00": plain, "A.ttf.$000": plain, "A.ttf.$$": plain}
    yield ("names like a backup's that are not one are run as fonts",
           not_backups, ["--check", "--symmetric", "A.ttf.$0g", "A.ttf.$0", "A.ttf$00",
                         "A.ttf.$000", "A.ttf.$$"],
           (1, b"".join(n + b": would change: none -> v1 65535:0x000F\n"
                        for n in (b"A.ttf.$0g", b"A.ttf.$0", b"A.ttf$00", b"A.ttf.$000",
                                  b"A.ttf.$$"))),
           untouched(not_backups))


def dsig_cases(with_default, untouched):
    """--drop-dsig: the DSIG table goes, every other table stays as it was."""
    right = fontbuild.build_font(with_dsig(base_tables() + [(b"gasp", DEFAULT)]),
                                 head_adjustment=True)
    without = fontbuild.build_font(with_dsig(base_tables()))
    cff_signed = fontbuild.build_font(with_dsig(cff_tables()), head_adjustment=True)
    yield ("--check --drop-dsig: the table right, the DSIG to go",
           {"r.ttf": right}, ["--check", "--drop-dsig", "r.ttf"],
           (1, b"r.ttf: would change: DSIG\n"),
           untouched({"r.ttf": right}))
    yield ("--check without --drop-dsig: a DSIG table is no change",
           {"r.ttf": right}, ["--check", "r.ttf"], (0, b"r.ttf: ok\n"), untouched({"r.ttf": right}))
    yield ("--check --drop-dsig: the table and the DSIG would change; a font without DSIG is ok",
           {"r.ttf": right, "w.ttf": without, "d.ttf": with_default},
           ["--check", "--drop-dsig", "--symmetric", "r.ttf", "w.ttf", "--", "d.ttf"],
           (1, b"r.ttf: would change: v0 65535:0x0003 -> v1 65535:0x000F, DSIG\n"
               b"w.ttf: would change: none -> v1 65535:0x000F, DSIG\n"
               b"d.ttf: would change: v0 65535:0x0003 -> v1 65535:0x000F\n"),
           untouched({"r.ttf": right, "w.ttf": without, "d.ttf": with_default}))
    yield ("--check --drop-dsig --keep-existing: a kept table, the DSIG still to go",
           {"r.ttf": right}, ["--check", "--drop-dsig", "--keep-existing", "r.ttf"],
           (1, b"r.ttf: would change: DSIG\n"), untouched({"r.ttf": right}))

    def only_dsig_gone(before, after):
        """`after` is `before` without DSIG, the head checksums mended."""
        old, new = tables_of(before), tables_of(after)
        return (b"DSIG" in old and sorted(new) == sorted(set(old) - {b"DSIG"})
                and all(new[tag] == old[tag] for tag in new if tag != b"head")
                and new[b"head"][:8] + new[b"head"][12:] == old[b"head"][:8] + old[b"head"][12:]
                and head_checksums_right(after) == (True, True))
    yield ("--drop-dsig removes DSIG and keeps every other table byte for byte",
           {"r.ttf": right}, ["--drop-dsig", "r.ttf"], (0, b"r.ttf: done\n"),
           lambda s: set(s) == {"r.ttf", "r.ttf.$00"} and s["r.ttf.$00"] == right
           and only_dsig_gone(right, s["r.ttf"]))
    yield ("--drop-dsig --keep-existing: the table kept, the DSIG gone",
           {"r.ttf": right}, ["--drop-dsig", "--keep-existing", "r.ttf"], (0, b"r.ttf: done\n"),
           lambda s: s["r.ttf.$00"] == right and only_dsig_gone(right, s["r.ttf"]))
    yield ("--auto --drop-dsig on a CFF font: the DSIG gone, no gasp added",
           {"c.otf": cff_signed}, ["--auto", "--drop-dsig", "c.otf"], (0, b"c.otf: done (cff)\n"),
           lambda s: s["c.otf.$00"] == cff_signed and only_dsig_gone(cff_signed, s["c.otf"]))
    yield ("--check --auto --drop-dsig on a CFF font: the DSIG to go",
           {"c.otf": cff_signed}, ["--check", "--auto", "--drop-dsig", "c.otf"],
           (1, b"c.otf: would change: DSIG (cff)\n"), untouched({"c.otf": cff_signed}))


def auto_cases(plain, tuned, untouched):
    """--auto: each font's table from its glyphs' instructions."""
    simple, composite = fontbuild.simple_glyph, fontbuild.composite_glyph
    uninstructed = outline_font(UNINSTRUCTED_GLYPHS)
    instructed = outline_font([simple(PROGRAM), composite(0)])
    gasp_of = lambda s, name: tables_of(s[name]).get(b"gasp")  # noqa: E731
    yield ("--auto: glyphs without instructions get v1 65535:0x000A",
           {"u.ttf": uninstructed}, ["--auto", "u.ttf"], (0, b"u.ttf: done (uninstructed)\n"),
           lambda s: set(s) == {"u.ttf", "u.ttf.$00"} and gasp_of(s, "u.ttf") == AUTO_UNINSTRUCTED
           and s["u.ttf.$00"] == uninstructed and head_checksums_right(s["u.ttf"]) == (True, True))
    yield ("--auto: an instructed glyph gets v1 65535:0x000F",
           {"i.ttf": instructed}, ["--auto", "i.ttf"], (0, b"i.ttf: done (instructed)\n"),
           lambda s: gasp_of(s, "i.ttf") == AUTO_INSTRUCTED and s["i.ttf.$00"] == instructed
           and head_checksums_right(s["i.ttf"]) == (True, True))
    for flags, value in [("0xB", 0x000B), ("11", 0x000B), ("0", 0), ("0x000F", 0x000F)]:
        yield ("--auto --unhinted-flags %s: the uninstructed font's flags, the instructed's kept"
               % flags, {"i.ttf": instructed, "u.ttf": uninstructed},
               ["--auto", "--unhinted-flags", flags, "i.ttf", "u.ttf"],
               (0, b"i.ttf: done (instructed)\nu.ttf: done (uninstructed)\n"),
               lambda s, value=value: gasp_of(s, "u.ttf") == gasp_body(1, [(0xFFFF, value)])
               and gasp_of(s, "i.ttf") == AUTO_INSTRUCTED)
    # Which glyphs make a font instructed: the instructions' length decides,
    # in simple and composite glyphs; the font's own programs do not count.
    programs = [(b"cvt ", b"\x00\x10"), (b"fpgm", PROGRAM), (b"prep", PROGRAM)]
    for what, font, hinting in [
            ("a composite glyph's instructions", [simple(), composite(0, PROGRAM)], b"instructed"),
            ("only the last glyph's, long loca offsets",
             outline_font([simple(), composite(0), b"", simple(PROGRAM)], long_offsets=True),
             b"instructed"),
            ("a composite glyph with WE_HAVE_INSTRUCTIONS and none",
             [simple(), composite(0, b"")], b"uninstructed"),
            ("an empty glyph and programs in fpgm, prep and cvt only",
             outline_font([b"", simple()], extra=programs), b"uninstructed"),
            ("no outlines at all", plain, b"uninstructed"),
            ("CFF outlines beside glyf and loca: the glyphs decide",
             outline_font([simple(PROGRAM)], extra=[(b"CFF ", b"\x01\x00\x04\x01")]),
             b"instructed")]:
        data = font if isinstance(font, bytes) else outline_font(font)
        yield ("--check --auto: %s: %s" % (what, hinting.decode()), {"f.ttf": data},
               ["--check", "--auto", "f.ttf"],
               (1, b"f.ttf: would change: none -> v1 65535:0x000" +
                (b"F" if hinting == b"instructed" else b"A") + b" (" + hinting + b")\n"),
               untouched({"f.ttf": data}))
    hand_tuned = outline_font([simple(PROGRAM)], extra=[(b"gasp", HAND_TUNED)],
                              head_adjustment=True)
    yield ("--auto: an instructed font's hand-tuned table with right checksums is ok, untouched",
           {"t.ttf": hand_tuned}, ["--auto", "t.ttf"], (0, b"t.ttf: ok (instructed)\n"),
           untouched({"t.ttf": hand_tuned}))
    yield ("--check --auto: the same font is ok, exit 0",
           {"t.ttf": hand_tuned}, ["--check", "--auto", "t.ttf"], (0, b"t.ttf: ok (instructed)\n"),
           untouched({"t.ttf": hand_tuned}))
    stale = stale_adjustment(hand_tuned)
    yield ("--check --auto: a hand-tuned table kept, the checksums to mend",
           {"t.ttf": stale}, ["--check", "--auto", "t.ttf"],
           (1, b"t.ttf: would change: checksums (instructed)\n"), untouched({"t.ttf": stale}))
    one_range = outline_font([simple(PROGRAM)], extra=[(b"gasp", gasp_body(1, [(0xFFFF, 0xA)]))])
    version_0 = outline_font([simple(PROGRAM)],
                             extra=[(b"gasp", gasp_body(0, [(8, 2), (0xFFFF, 3)]))])
    tuned_unhinted = outline_font(UNINSTRUCTED_GLYPHS, extra=[(b"gasp", HAND_TUNED)])
    yield ("--check --auto: one v1 range, a v0 table, an uninstructed font's ranges: not kept",
           {"a.ttf": one_range, "b.ttf": version_0, "c.ttf": tuned_unhinted},
           ["--check", "--auto", "a.ttf", "b.ttf", "c.ttf"],
           (1, b"a.ttf: would change: v1 65535:0x000A -> v1 65535:0x000F (instructed)\n"
               b"b.ttf: would change: v0 8:0x0002,65535:0x0003 -> v1 65535:0x000F (instructed)\n"
               b"c.ttf: would change: v1 8:0x000A,16:0x0007,65535:0x000F -> v1 65535:0x000A "
               b"(uninstructed)\n"),
           untouched({"a.ttf": one_range, "b.ttf": version_0, "c.ttf": tuned_unhinted}))
    cff = fontbuild.build_font(cff_tables())
    cff2 = fontbuild.build_font(cff_tables(b"CFF2"))
    yield ("--auto: CFF and CFF2 fonts are kept, untouched, no backup",
           {"c.otf": cff, "c2.otf": cff2}, ["--auto", "c.otf", "c2.otf"],
           (0, b"c.otf: kept (cff)\nc2.otf: kept (cff)\n"),
           untouched({"c.otf": cff, "c2.otf": cff2}))
    yield ("--check --auto: CFF fonts are ok; an uninstructed font to change gives 1",
           {"c.otf": cff, "i.ttf": hand_tuned, "u.ttf": uninstructed},
           ["--check", "--auto", "c.otf", "i.ttf", "u.ttf"],
           (1, b"c.otf: ok (cff)\ni.ttf: ok (instructed)\n"
               b"u.ttf: would change: none -> v1 65535:0x000A (uninstructed)\n"),
           untouched({"c.otf": cff, "i.ttf": hand_tuned, "u.ttf": uninstructed}))
    inst_tables = fontbuild.truetype_tables([simple(PROGRAM)])
    mixed = fontbuild.build_collection([inst_tables, cff_tables(), inst_tables])
    cff_first = fontbuild.build_collection([cff_tables(), inst_tables])
    all_cff = fontbuild.build_collection([cff_tables(), cff_tables(b"CFF2")])
    yield ("--auto on collections: the members' distinct classes in member order",
           {"k.ttc": all_cff, "m.ttc": mixed, "n.ttc": cff_first},
           ["--auto", "k.ttc", "m.ttc", "n.ttc"],
           (0, b"k.ttc: kept (cff)\nm.ttc: done (instructed, cff)\n"
               b"n.ttc: done (cff, instructed)\n"),
           lambda s: set(s) == {"k.ttc", "m.ttc", "m.ttc.$00", "n.ttc", "n.ttc.$00"}
           and s["k.ttc"] == all_cff
           and [tables_of(s["m.ttc"], b).get(b"gasp") for b in member_bases(s["m.ttc"])]
           == [AUTO_INSTRUCTED, None, AUTO_INSTRUCTED]
           and [tables_of(s["n.ttc"], b).get(b"gasp") for b in member_bases(s["n.ttc"])]
           == [None, AUTO_INSTRUCTED])
    yield ("--auto --keep-existing: a font with gasp kept, one without gets its class's table",
           {"p.ttf": plain, "t.ttf": tuned}, ["--auto", "--keep-existing", "p.ttf", "t.ttf"],
           (0, b"p.ttf: done (uninstructed)\nt.ttf: kept (uninstructed)\n"),
           lambda s: gasp_of(s, "p.ttf") == AUTO_UNINSTRUCTED and s["t.ttf"] == tuned
           and set(s) == {"p.ttf", "p.ttf.$00", "t.ttf"})
    yield ("--check --auto --keep-existing: a font without gasp would get its class's table",
           {"p.ttf": plain, "t.ttf": tuned},
           ["--check", "--auto", "--keep-existing", "p.ttf", "t.ttf"],
           (1, b"p.ttf: would change: none -> v1 65535:0x000A (uninstructed)\n"
               b"t.ttf: ok (uninstructed)\n"),
           untouched({"p.ttf": plain, "t.ttf": tuned}))


UNKNOWN_TAIL = b"; a font whose name starts with -- is given as ./NAME or after --"
HELP = b""
VERSION = b""


def output_matches(expected, out):
    """True when `out` is `expected`, each XXXXXXXX in it (as in AT)
    standing for any eight upper-case hex digits."""
    pattern = rb"[0-9A-F]{8}".join(re.escape(part) for part in expected.split(b"XXXXXXXX"))
    return re.fullmatch(pattern, out, re.S) is not None


VERDICTS = ("done", "ok", "kept", "would change", "failed", "skipped")
FONT_LINE = re.compile(rb"(.+?): (done|ok|kept|would change|failed|skipped)(?=$|:| \()")


def count_of(verdicts):
    """The line a run of these verdicts (more than one) ends with on
    standard error."""
    counts = tuple(sum(v == verdict for v in verdicts) for verdict in VERDICTS)
    return ("%d fonts: %d done, %d ok, %d kept, %d would change, %d failed, %d skipped\n"
            % ((len(verdicts),) + counts)).encode()


def expected_stderr(stdout):
    """Standard error of a run that prints `stdout`: the count for more
    than one font line, else nothing (one font, or help, usage, version)."""
    lines = stdout.splitlines()
    found = [FONT_LINE.match(line) for line in lines]
    if len(lines) < 2 or not all(found):
        return b""
    return count_of([m.group(2).decode() for m in found])


def check_case(binary, scratch, title, files, args, expected, verify):
    """`expected` is (status, stdout) or (status, stdout, stderr); without
    stderr it is what expected_stderr makes of stdout."""
    folder = Folder(scratch, files)
    status, out, err = run(binary, folder, args)
    want_err = expected[2] if len(expected) > 2 else expected_stderr(expected[1])
    problems = []
    if status != expected[0] or not output_matches(expected[1], out):
        problems.append("exit %s, stdout %r; expected exit %s, %r" % (status, out, *expected[:2]))
    if err != want_err:
        problems.append("stderr %r, expected %r" % (err, want_err))
    state = folder.state()
    if not problems and not verify(state):
        problems.append("files afterwards: %s" % {n: len(d) for n, d in state.items()})
    return problems


def check_many_equals_alone(binary, scratch):
    """Each font of a multi-font run ends byte for byte as its run alone.
    The fonts go in name order: a large one first, so that the smaller ones
    after it are read into the block it filled, and a larger one last, which
    needs a new block."""
    large = base_tables() + [(b"zzzz", bytes(range(251)) * 1200)]  # about 300 KB
    larger = base_tables() + [(b"zzzz", bytes(range(241)) * 12000)]  # about 2.9 MB
    fonts = {"a.ttf": fontbuild.build_font(large), "c.ttc": collection_some_with_gasp(),
             "d.ttf": fontbuild.build_font(with_dsig(base_tables())),
             "i.ttf": outline_font([fontbuild.simple_glyph(PROGRAM)]),
             "o.otf": fontbuild.build_font(cff_tables()),
             "p.ttf": font_without_gasp(), "t.ttf": font_with_gasp(),
             "z.ttf": fontbuild.build_font(larger)}
    problems = []
    for options in (["--"], ["--symmetric"], ["--ranges", "8:0xA,65535:0xF"], ["--keep-existing"],
                    ["--auto"], ["--drop-dsig"]):
        folder = Folder(scratch, fonts)
        status, out, _ = run(binary, folder, options + sorted(fonts))
        state = folder.state()
        for name, data in fonts.items():
            if state[name] != alone(binary, scratch, options, data, name):
                problems.append("%s with %s differs from its run alone" % (name, options))
    return problems


def as_nobody(args):
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + args


def copy_for_nobody(binary):
    """A copy of the program in a new folder that nobody may enter, whatever
    the folders above the build allow (a clone under a 0700 home): the
    folder, to be removed, and the copy."""
    folder = tempfile.mkdtemp(prefix="gaspall-options-bin-")
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, "gaspall")
    shutil.copyfile(binary, copy)
    os.chmod(copy, 0o755)
    return folder, copy


def check_refused_before_the_move(binary, scratch):
    """A read-only font, and a font in a folder where no new file can be
    made, fail with their names and bytes untouched. As root the run is made
    as nobody, whom the permissions bind."""
    problems = []
    plain = font_without_gasp()
    program_folder = None
    if os.geteuid() == 0:
        program_folder, binary = copy_for_nobody(binary)
    for title, font_mode, folder_mode in [("read-only font", 0o444, 0o755),
                                          ("folder that takes no new file", 0o644, 0o555)]:
        folder = Folder(scratch, {"f.ttf": plain})
        path = os.path.join(folder.path, "f.ttf")
        os.chmod(path, font_mode)
        command = [binary, "--symmetric", "f.ttf"]
        if os.geteuid() == 0:
            os.chown(path, NOBODY, NOBODY)
            os.chown(folder.path, NOBODY, NOBODY)
            command = as_nobody(command)
        os.chmod(folder.path, folder_mode)
        proc = subprocess.run(command, cwd=folder.path, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        os.chmod(folder.path, 0o755)
        expected = b"f.ttf: failed: File access denied. " + UNCHANGED + b"\n"
        if proc.returncode != 1 or not output_matches(expected, proc.stdout) or proc.stderr:
            problems.append("%s: %r" % (title, (proc.returncode, proc.stdout, proc.stderr)))
        if folder.state() != {"f.ttf": plain}:
            problems.append("%s: the folder holds %s" % (title, sorted(folder.state())))
    if program_folder is not None:
        shutil.rmtree(program_folder)
    return problems


def check_second_pass_changes_nothing(binary, scratch):
    """An option run over a folder's fonts, then the same run again: the
    second moves and writes nothing, and says ok for every font (with
    --auto, kept for a CFF font, which neither run touches)."""
    problems = []
    fonts = {"p.ttf": font_without_gasp(), "t.ttf": font_with_gasp(),
             "c.ttc": collection_some_with_gasp(),
             "d.ttf": fontbuild.build_font(with_dsig(base_tables())),
             "i.ttf": outline_font([fontbuild.simple_glyph(PROGRAM)]),
             "o.otf": fontbuild.build_font(cff_tables())}
    ok = b"c.ttc: ok\nd.ttf: ok\ni.ttf: ok\no.otf: ok\np.ttf: ok\nt.ttf: ok\n"
    for options, second_out in [
            (["--symmetric"], ok), (["--ranges", "8:0xA,65535:0xF"], ok), (["--"], ok),
            (["--drop-dsig"], ok),
            (["--auto"], b"c.ttc: ok (uninstructed)\nd.ttf: ok (uninstructed)\n"
                         b"i.ttf: ok (instructed)\no.otf: kept (cff)\n"
                         b"p.ttf: ok (uninstructed)\nt.ttf: ok (uninstructed)\n"),
            (["--auto", "--drop-dsig", "--unhinted-flags", "2"],
             b"c.ttc: ok (uninstructed)\nd.ttf: ok (uninstructed)\ni.ttf: ok (instructed)\n"
             b"o.otf: kept (cff)\np.ttf: ok (uninstructed)\nt.ttf: ok (uninstructed)\n")]:
        folder = Folder(scratch, fonts)
        first = run(binary, folder, options + sorted(fonts))
        after_first = {n: (os.lstat(os.path.join(folder.path, n)).st_ino, d)
                       for n, d in folder.state().items()}
        second = run(binary, folder, options + sorted(fonts))
        after_second = {n: (os.lstat(os.path.join(folder.path, n)).st_ino, d)
                        for n, d in folder.state().items()}
        if first[0] != 0 or second != (0, second_out, expected_stderr(second_out)):
            problems.append("%s: %r then %r" % (options, first, second))
        if after_second != after_first:
            problems.append("%s: the second pass changed the folder" % options)
    return problems


def check_compiled_fonts(binary, scratch):
    """Fonts saved by fontTools with the very table asked for, in its order
    and with its checksums, are ok; a collection whose members share or
    keep their own head tables is ok once rewritten, and its head checksums
    are the OpenType ones."""
    problems = []
    dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    source = open(dejavu, "rb").read() if os.path.isfile(dejavu) else font_without_gasp()
    symmetric = compiled_with(source, 1, [(0xFFFF, 0x000F)])
    if symmetric is None:
        return ["fontTools not found"] if ON_CI else []
    default = compiled_with(source, 0, [(0xFFFF, 0x0003)])
    ranged = compiled_with(source, 1, [(8, 0x000A), (0xFFFF, 0x000F)])
    folder = Folder(scratch, {"s.ttf": symmetric, "d.ttf": default, "r.ttf": ranged})
    for args, expected in [
            (["--check", "--symmetric", "s.ttf"], (0, b"s.ttf: ok\n")),
            (["--check", "d.ttf"], (0, b"d.ttf: ok\n")),
            (["--check", "--ranges", "8:0xA,65535:0xF", "r.ttf"], (0, b"r.ttf: ok\n")),
            (["--check", "--symmetric", "d.ttf"],
             (1, b"d.ttf: would change: v0 65535:0x0003 -> v1 65535:0x000F\n")),
            (["--symmetric", "s.ttf"], (0, b"s.ttf: ok\n"))]:
        status, out, _ = run(binary, folder, args)
        if (status, out) != expected:
            problems.append("%s: exit %s, %r" % (" ".join(args), status, out))
    if set(folder.state()) != {"s.ttf", "d.ttf", "r.ttf"}:
        problems.append("a check or an ok font moved something: %s" % sorted(folder.state()))

    head_a = base_tables()[0][1]
    head_b = head_a[:8] + b"\x12\x34\x56\x78" + head_a[12:]
    rest = base_tables()[1:]
    shared = fontbuild.build_collection([[(b"head", head_a)] + rest, [(b"head", head_a)] + rest])
    separate = fontbuild.build_collection([[(b"head", head_a)] + rest, [(b"head", head_b)] + rest])
    folder = Folder(scratch, {"shared.ttc": shared, "separate.ttc": separate})
    names = ["separate.ttc", "shared.ttc"]
    checks = [run(binary, folder, ["--check", "--symmetric"] + names),
              run(binary, folder, ["--symmetric"] + names),
              run(binary, folder, ["--check", "--symmetric"] + names)]
    want = [(1, b"separate.ttc: would change: none -> v1 65535:0x000F\n"
                b"shared.ttc: would change: none -> v1 65535:0x000F\n",
             count_of(["would change"] * 2)),
            (0, b"separate.ttc: done\nshared.ttc: done\n", count_of(["done"] * 2)),
            (0, b"separate.ttc: ok\nshared.ttc: ok\n", count_of(["ok"] * 2))]
    if checks != want:
        problems.append("collections: %r" % checks)
    for name in names:
        data = folder.state()[name]
        for base in member_bases(data):
            if head_checksums_right(data, base)[0] is not True:
                problems.append("%s: the member at %d has another head checksum" % (name, base))
    # A member's head checksum gone stale is all that would change.
    data = bytearray(folder.state()["separate.ttc"])
    base = member_bases(bytes(data))[1]
    for i in range(struct.unpack_from(">H", data, base + 4)[0]):
        if data[base + 12 + 16 * i:base + 16 + 16 * i] == b"head":
            data[base + 16 + 16 * i] ^= 1
    with open(os.path.join(folder.path, "separate.ttc"), "wb") as f:
        f.write(bytes(data))
    got = run(binary, folder, ["--check", "--symmetric", "separate.ttc"])
    if got != (1, b"separate.ttc: would change: checksums\n", b""):  # one font: no count
        problems.append("a stale member head checksum: %r" % (got,))
    return problems


def check_json(binary, scratch):
    """--json: one object a line, parsed and held against the files."""
    import json
    problems = []
    plain, tuned = font_without_gasp(), font_with_gasp()
    files = {"p.ttf": plain, "t.ttf": tuned, "c.ttc": collection_some_with_gasp(),
             "x.ttf": plain[:40], "caf\xe9.ttf": plain, "t.ttf.$00": plain}
    folder = Folder(scratch, {})
    for name, data in files.items():
        with open(os.path.join(folder.path.encode(), name.encode("latin-1")), "wb") as f:
            f.write(data)
    names = [n.encode("latin-1") for n in sorted(files)]
    proc = subprocess.run([binary.encode(), b"--json", b"--keep-existing", b"--symmetric"] + names,
                          cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = proc.stdout.decode("utf-8").splitlines()
    count = count_of(["done", "done", "done", "kept", "skipped", "failed"])
    if proc.returncode != 1 or proc.stderr != count or len(lines) != len(names):
        return ["exit %s, %d lines, stderr %r" % (proc.returncode, len(lines), proc.stderr)]
    objects = {}
    for line in lines:
        obj = json.loads(line)
        raw = bytes.fromhex(obj["name_bytes"]) if "name_bytes" in obj else obj["name"].encode()
        objects[raw] = obj
    after = {n.encode("latin-1"): d for n, d in files.items()}
    for raw in os.listdir(folder.path.encode()):
        with open(os.path.join(folder.path.encode(), raw), "rb") as f:
            after[raw] = f.read()
    symmetric = {"version": 1, "ranges": [{"ppem": 65535, "flags": 15}]}
    tuned_json = {"version": 1, "ranges": [{"ppem": 8, "flags": 10}, {"ppem": 16, "flags": 7},
                                           {"ppem": 65535, "flags": 15}]}
    p, t, c, x, b = (objects.get(n) or {}
                     for n in (b"p.ttf", b"t.ttf", b"c.ttc", b"x.ttf", b"t.ttf.$00"))
    cafe = objects.get("café.ttf".encode("latin-1")) or {}
    expect = [
        (p.get("verdict"), "done"), (p.get("backup"), "p.ttf.$00"),
        (p.get("gasp_before"), None), (p.get("gasp_after"), symmetric),
        (p.get("checksum_after"), True), (p.get("failure"), None),
        (t.get("verdict"), "kept"), (t.get("backup"), None),
        (t.get("gasp_before"), tuned_json), (t.get("gasp_after"), tuned_json),
        (c.get("verdict"), "done"), (c.get("backup"), "c.ttc.$00"),
        ([m["verdict"] for m in c.get("members", [])], ["done", "kept"]),
        ([m["gasp_after"] for m in c.get("members", [])], [symmetric, tuned_json]),
        ([m["head_checksum_after"] for m in c.get("members", [])], [True, True]),
        ((p.get("note"), p.get("owner_changed")), (None, False)),
        ((t.get("note"), t.get("owner_changed")), (None, False)),
        (x.get("verdict"), "failed"), ((x.get("note"), x.get("owner_changed")), (None, False)),
        (x.get("backup"), None),
        ({k: v for k, v in (x.get("failure") or {}).items() if k != "location"},
         {"code": 100, "message": "Read beyond end of file.", "hint": None,
          "reason": "The table directory runs past the end."}),
        (re.fullmatch("[0-9A-F]{8}", (x.get("failure") or {}).get("location", "")) is not None,
         True),
        (list(p)[:8], ["name", "verdict", "note", "owner_changed", "hinting", "drops_dsig",
                       "backup", "gasp_before"]),
        ((p.get("hinting"), p.get("drops_dsig")), (None, False)),
        ([b.get(k) for k in ("verdict", "note", "hinting", "backup", "gasp_before", "failure")],
         ["skipped", "the backup of t.ttf", None, None, None, None]),
        (cafe.get("name"), "caf\ufffd.ttf"), (cafe.get("name_bytes"), "636166E92E747466"),
        (cafe.get("backup"), "caf\ufffd.ttf.$00"),
        ("name_bytes" in p, False)]
    for got, want in expect:
        if got != want:
            problems.append("got %r, expected %r" % (got, want))
    # The backups named are the originals, and the rewritten fonts have
    # the checksums the objects claim.
    if after.get(b"p.ttf.$00") != plain or after.get(b"t.ttf") != tuned \
            or after.get(b"t.ttf.$00") != plain:
        problems.append("the files do not match the objects")
    if head_checksums_right(after[b"p.ttf"]) != (True, True):
        problems.append("p.ttf: checksums not as its object says")
    return problems


def check_json_auto(binary, scratch):
    """--json --auto --drop-dsig: each font's class, a collection's members'
    classes (the collection's own only when they share one), and whether
    a DSIG goes; the count on standard error."""
    import json
    simple = fontbuild.simple_glyph
    inst_tables = fontbuild.truetype_tables([simple(PROGRAM)])
    files = {"c.otf": fontbuild.build_font(with_dsig(cff_tables())),
             "m.ttc": fontbuild.build_collection([inst_tables, cff_tables(), inst_tables]),
             "s.ttc": fontbuild.build_collection([inst_tables, inst_tables]),
             "u.ttf": outline_font(UNINSTRUCTED_GLYPHS)}
    folder = Folder(scratch, files)
    status, out, err = run(binary, folder, ["--json", "--check", "--auto", "--drop-dsig"]
                           + sorted(files))
    objects = {}
    for line in out.decode("utf-8").splitlines():
        obj = json.loads(line)
        objects[obj["name"]] = obj
    if (status, err, sorted(objects)) != (1, count_of(["would change"] * 4), sorted(files)):
        return ["exit %s, stderr %r, objects %s" % (status, err, sorted(objects))]
    c, m, s, u = (objects[n] for n in sorted(files))
    unhinted = {"version": 1, "ranges": [{"ppem": 65535, "flags": 10}]}
    problems = []
    for got, want in [
            ([c[k] for k in ("verdict", "note", "hinting", "drops_dsig", "gasp_after")],
             ["would change", "cff", "cff", True, None]),
            ([m[k] for k in ("note", "hinting", "drops_dsig")], ["instructed, cff", None, False]),
            ([member["hinting"] for member in m["members"]], ["instructed", "cff", "instructed"]),
            ([member["gasp_after"] for member in m["members"]],
             [{"version": 1, "ranges": [{"ppem": 65535, "flags": 15}]}, None,
              {"version": 1, "ranges": [{"ppem": 65535, "flags": 15}]}]),
            ((s["note"], s["hinting"]), ("instructed", "instructed")),
            ([u[k] for k in ("note", "hinting", "drops_dsig", "gasp_before", "gasp_after")],
             ["uninstructed", "uninstructed", False, None, unhinted])]:
        if got != want:
            problems.append("got %r, expected %r" % (got, want))
    if folder.state() != files:
        problems.append("--check changed the folder")
    return problems


def check_output_access(binary, scratch):
    """-o OUT: OUT gets the font's access bits (and, run by root, its owner
    and group), whether it is made or replaces a file of other access; the
    font keeps its own."""
    problems = []
    plain = font_without_gasp()
    as_root = os.geteuid() == 0
    for mode, replaces in [(0o640, None), (0o604, 0o600)]:
        files = {"p.ttf": plain}
        if replaces is not None:
            files["out.ttf"] = b"older"
        folder = Folder(scratch, files)
        source, out = os.path.join(folder.path, "p.ttf"), os.path.join(folder.path, "out.ttf")
        os.chmod(source, mode)
        if replaces is not None:
            os.chmod(out, replaces)
        if as_root:
            os.chown(source, NOBODY, NOBODY)
        before = os.stat(source)
        got = run(binary, folder, ["-o", "out.ttf", "p.ttf"])
        label = "source %o, OUT %s" % (mode, "new" if replaces is None else "%o" % replaces)
        if got != (0, b"p.ttf: done\n", b""):
            problems.append("%s: %r" % (label, got))
            continue
        made, after = os.stat(out), os.stat(source)
        if made.st_mode & 0o7777 != mode:
            problems.append("%s: OUT has mode %o" % (label, made.st_mode & 0o7777))
        if as_root and (made.st_uid, made.st_gid) != (NOBODY, NOBODY):
            problems.append("%s: OUT is owned by %d:%d" % (label, made.st_uid, made.st_gid))
        if (after.st_ino, after.st_mode, after.st_uid, after.st_mtime_ns) != \
                (before.st_ino, before.st_mode, before.st_uid, before.st_mtime_ns):
            problems.append("%s: the font itself was touched" % label)
        if set(folder.state()) != {"p.ttf", "out.ttf"}:
            problems.append("%s: the folder holds %s" % (label, sorted(folder.state())))
    return problems


def check_collection_dsig(binary, scratch):
    """--drop-dsig on a version 2 collection: the header stays version 2
    with its three DSIG fields zero, the signature block and the members'
    DSIG tables are gone, and every member reads back whole, each table's
    checksum checked by fontTools."""
    try:
        from fontTools.ttLib import TTCollection
    except ImportError:
        return ["fontTools not found"] if ON_CI else []
    import io
    block = fontbuild.EMPTY_DSIG + b"collection signature"
    member_dsig = fontbuild.EMPTY_DSIG + b"member signature"
    signed = base_tables() + [(b"DSIG", member_dsig)]
    source = fontbuild.build_collection_v2([signed, base_tables()], block)
    right = base_tables() + [(b"gasp", DEFAULT)]
    header_only = fontbuild.build_collection_v2([right, right], block)
    # Version 2 with the three fields zero: no signature to drop.
    unsigned = bytearray(header_only[:len(header_only) - len(block)])
    struct.pack_into(">III", unsigned, 12 + 4 * 2, 0, 0, 0)
    unsigned = bytes(unsigned)
    files = {"c.ttc": source, "h.ttc": header_only, "u.ttc": unsigned}
    folder = Folder(scratch, files)
    problems = []
    for args, want in [
            (["--check", "--drop-dsig", "c.ttc", "h.ttc", "u.ttc"],
             (1, b"c.ttc: would change: none -> v0 65535:0x0003, DSIG\n"
                 b"h.ttc: would change: DSIG\nu.ttc: ok\n",
              count_of(["would change", "would change", "ok"]))),
            (["--check", "h.ttc"], (0, b"h.ttc: ok\n", b"")),
            (["--drop-dsig", "c.ttc", "h.ttc"],
             (0, b"c.ttc: done\nh.ttc: done\n", count_of(["done", "done"]))),
            (["--check", "--drop-dsig", "c.ttc", "h.ttc"],
             (0, b"c.ttc: ok\nh.ttc: ok\n", count_of(["ok", "ok"])))]:
        got = run(binary, folder, args)
        if got != want:
            problems.append("%s: %r" % (" ".join(args), got))
    state = folder.state()
    if set(state) != {"c.ttc", "c.ttc.$00", "h.ttc", "h.ttc.$00", "u.ttc"} \
            or (state["c.ttc.$00"], state["h.ttc.$00"], state["u.ttc"]) != \
            (source, header_only, unsigned):
        problems.append("the folder holds %s" % sorted(state))
    for name, before in [("c.ttc", source), ("h.ttc", header_only)]:
        data = state.get(name, b"")
        if data[:12] != b"ttcf" + struct.pack(">HHI", 2, 0, 2) or \
                struct.unpack_from(">III", data, 12 + 4 * 2) != (0, 0, 0):
            problems.append("%s: the header %s" % (name, data[:32].hex()))
            continue
        for marker in (b"collection signature", b"member signature"):
            if marker in data:
                problems.append("%s: %r is still in the file" % (name, marker))
        try:
            collection = TTCollection(io.BytesIO(data), checkChecksums=2)
            for font in collection:
                for tag in font.reader.keys():
                    font.reader[tag]  # reading checks the table's checksum
        except Exception as error:  # fontTools raises several kinds
            problems.append("%s: fontTools: %s" % (name, error))
        for k, (old_base, new_base) in enumerate(zip(member_bases(before), member_bases(data))):
            old, new = tables_of(before, old_base), tables_of(data, new_base)
            kept = {tag: body for tag, body in old.items() if tag not in (b"DSIG", b"gasp")}
            if {tag: body for tag, body in new.items() if tag != b"gasp"} != kept \
                    or new.get(b"gasp") != DEFAULT:
                problems.append("%s: member %d holds %s" % (name, k, sorted(new)))
            if head_checksums_right(data, new_base)[0] is not True:
                problems.append("%s: member %d's head checksum" % (name, k))
    return problems


# ---------------------------------------------------------------- read back

def freetype_gasp(path, ppems):
    library_path = ctypes.util.find_library("freetype")
    if library_path is None:
        return None
    ft = ctypes.CDLL(library_path)
    library, face = ctypes.c_void_p(), ctypes.c_void_p()
    if ft.FT_Init_FreeType(ctypes.byref(library)) != 0:
        return None
    try:
        if ft.FT_New_Face(library, path.encode(), 0, ctypes.byref(face)) != 0:
            return "FT_New_Face failed"
        ft.FT_Get_Gasp.restype = ctypes.c_int
        ft.FT_Get_Gasp.argtypes = [ctypes.c_void_p, ctypes.c_uint]
        result = [ft.FT_Get_Gasp(face, ppem) for ppem in ppems]
        ft.FT_Done_Face(face)
        return result
    finally:
        ft.FT_Done_FreeType(library)


def read_back(binary, scratch):
    """(problems, skipped) for the tables of --symmetric and --ranges."""
    problems, skipped = [], []
    dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    source = open(dejavu, "rb").read() if os.path.isfile(dejavu) else font_without_gasp()
    ranged = [(8, 0x000A), (20, 0x0007), (0xFFFF, 0x000F)]
    for options, body, want_ft in [
            (["--symmetric"], SYMMETRIC, {8: 0xF, 300: 0xF, 65535: 0xF}),
            (["--ranges", "8:0xA,20:0x7,65535:0xF"], gasp_body(1, ranged),
             {7: 0xA, 8: 0xA, 9: 0x7, 20: 0x7, 21: 0xF, 65535: 0xF}),
            (["--ranges", "8:2,65535:3"], gasp_body(0, [(8, 2), (0xFFFF, 3)]),
             {8: 0x2, 9: 0x3})]:
        label = " ".join(options)
        folder = Folder(scratch, {"f.ttf": source})
        if run(binary, folder, options + ["f.ttf"])[0] != 0:
            problems.append("%s: the run failed" % label)
            continue
        path = os.path.join(folder.path, "f.ttf")
        if tables_of(open(path, "rb").read())[b"gasp"] != body:
            problems.append("%s: the written gasp is not the body asked for" % label)
        got = freetype_gasp(path, sorted(want_ft))
        if got is None:
            skipped.append("FreeType (libfreetype) not found")
        elif got != [want_ft[p] for p in sorted(want_ft)]:
            problems.append("%s: FT_Get_Gasp gave %s for ppem %s" % (label, got, sorted(want_ft)))
        try:
            from fontTools.ttLib import TTFont
            gasp = TTFont(path)["gasp"]
            want = {ppem: flags for ppem, flags in struct.iter_unpack(">HH", body[4:])}
            version = struct.unpack(">H", body[:2])[0]
            if gasp.version != version or dict(gasp.gaspRange) != want:
                problems.append("%s: fontTools reads v%s %s" % (label, gasp.version, gasp.gaspRange))
        except ImportError:
            skipped.append("fontTools not found")
        ots = shutil.which("ots-sanitize")
        if ots is None:
            skipped.append("ots-sanitize not found")
        else:
            sanitized = os.path.join(folder.path, "ots.ttf")
            subprocess.run([ots, path, sanitized], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            if not os.path.isfile(sanitized):
                problems.append("%s: ots-sanitize wrote nothing" % label)
            elif tables_of(open(sanitized, "rb").read()).get(b"gasp") != body:
                problems.append("%s: ots-sanitize's output holds another gasp table" % label)
    return problems, sorted(set(skipped))


def main():
    global VERSION, HELP
    binary = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="gaspall-options-")
    passed = failed = 0
    try:
        VERSION = subprocess.run([binary, "--version"], stdout=subprocess.PIPE).stdout.split()[-1]
        HELP = subprocess.run([binary, "--help"], stdout=subprocess.PIPE).stdout
        assert HELP.startswith(USAGE + b"\n"), HELP
        checks = [(title, (lambda c=c: check_case(binary, scratch, *c)))
                  for c in cases(binary, scratch) for title in [c[0]]]
        checks.append(("a multi-font run equals each font's run alone",
                       lambda: check_many_equals_alone(binary, scratch)))
        checks.append(("a read-only font and a folder that takes no new file: refused in place",
                       lambda: check_refused_before_the_move(binary, scratch)))
        checks.append(("a second pass over a folder moves and writes nothing",
                       lambda: check_second_pass_changes_nothing(binary, scratch)))
        checks.append(("fonts compiled with the right table are ok; collections' head checksums",
                       lambda: check_compiled_fonts(binary, scratch)))
        checks.append(("--json: one object a line, as the files are",
                       lambda: check_json(binary, scratch)))
        checks.append(("--json --auto --drop-dsig: classes, members' classes and DSIG",
                       lambda: check_json_auto(binary, scratch)))
        checks.append(("-o OUT: OUT gets the font's access, the font untouched",
                       lambda: check_output_access(binary, scratch)))
        checks.append(("--drop-dsig on a version 2 collection: the signature fields zero",
                       lambda: check_collection_dsig(binary, scratch)))
        checks.append(("--help names every option and the exit statuses",
                       lambda: [o for o in ("--auto", "--unhinted-flags", "--symmetric",
                                            "--ranges", "--keep-existing", "--drop-dsig",
                                            "-o, --output", "--check", "--no-backup",
                                            "--json", "--help", "--version",
                                            "Exit status") if o.encode() not in HELP]))
        for title, check in checks:
            problems = check()
            print("options: %s: %s" % ("FAILED" if problems else "ok", title))
            for problem in problems:
                print("  " + problem)
            failed += bool(problems)
            passed += not problems
        problems, skipped = read_back(binary, scratch)
        for what in skipped:
            print("options: %s: %s" % ("FAILED" if ON_CI else "SKIPPED", what))
            failed += ON_CI
        print("options: %s: gasp tables read back by FreeType, fontTools and ots-sanitize"
              % ("FAILED" if problems else "ok"))
        for problem in problems:
            print("  " + problem)
        failed += bool(problems)
        passed += not problems
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
