#!/usr/bin/env python3
"""Option runs end to end: a table of command lines against the files they
leave and the bytes they print, and the tables they write read back.

usage: options_test.py GASPALL

Each case builds a folder of small fonts, runs gaspall with a literal
argument list, and checks the exit status, standard output byte for byte,
empty standard error, and every file of the folder afterwards. Then the
gasp tables of --symmetric and --ranges are read back by FreeType
(FT_Get_Gasp, through ctypes), by fontTools, and by ots-sanitize, whose
output must hold our gasp table byte for byte (OTS drops or alters a table it
rejects and still exits 0, so its status alone proves nothing). Validators
missing from a machine are SKIPPED, and fail the test on CI.
Prints 'N passed, M failed' at the end.
"""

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
         b"       gaspall [--symmetric | --ranges PPEM:FLAGS[,PPEM:FLAGS...]] [--keep-existing]\n"
         b"               [--check] [--no-backup] [--json] [--] FONT...\n"
         b"       gaspall --help | --version\n")
NOBODY = 65534
# Where a failed line says the check that failed is: eight hex digits that
# differ between builds, matched by pattern wherever an expected output
# holds this text.
AT = b"(at XXXXXXXX)"
UNCHANGED = b"The font is unchanged. " + AT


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


class Folder:
    def __init__(self, scratch, files):
        self.path = tempfile.mkdtemp(dir=scratch)
        for name, data in files.items():
            with open(os.path.join(self.path, name), "wb") as f:
                f.write(data)

    def state(self):
        out = {}
        for name in sorted(os.listdir(self.path)):
            with open(os.path.join(self.path, name), "rb") as f:
                out[name] = f.read()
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
    with_default = alone(binary, scratch, [], plain)
    with_symmetric = alone(binary, scratch, ["--symmetric"], plain)
    # A hand-tuned table in a font already laid out as the tool lays it out.
    tuned_written = alone(binary, scratch, ["--ranges", "8:0xA,16:0x7,65535:0xF"], plain)
    usage_error = lambda what: (2, b"gaspall: " + what + b"\n" + USAGE)  # noqa: E731
    untouched = lambda files: lambda s: s == files  # noqa: E731

    yield ("--symmetric writes version 1, one range 65535:0x000F",
           {"f.ttf": plain}, ["--symmetric", "f.ttf"], (0, b"f.ttf: done\n"),
           lambda s: tables_of(s["f.ttf"])[b"gasp"] == SYMMETRIC and s["f.ttf.$00"] == plain)
    yield ("--symmetric writes the head checksums as OpenType defines them",
           {"f.ttf": plain}, ["--symmetric", "f.ttf"], (0, b"f.ttf: done\n"),
           lambda s: head_checksums_right(s["f.ttf"]) == (True, True))
    yield ("the plain edit in an option run keeps the plain run's checksums",
           {"f.ttf": plain}, ["--", "f.ttf"], (0, b"f.ttf: done\n"),
           lambda s: s["f.ttf"] == with_default)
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
           lambda s: s["--check"] == with_default)
    yield ("an empty argument before an option still makes an option run",
           {"f.ttf": plain}, ["", "--symmetric", "", "f.ttf", ""], (0, b"f.ttf: done\n"),
           lambda s: s["f.ttf"] == with_symmetric)
    yield ("several fonts without options: each rewritten, one line each",
           {"a.ttf": plain, "b.ttf": plain}, ["a.ttf", "", "b.ttf"],
           (0, b"a.ttf: done\nb.ttf: done\n"),
           lambda s: s["a.ttf"] == s["b.ttf"] == with_default and s["b.ttf.$00"] == plain)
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
           (1, b"x.ttf: failed: Read beyond end of file. " + UNCHANGED + b"\np.ttf: done\n"),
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
    yield ("--check without options judges the table only, not the checksums",
           {"s.ttf": stale_adjustment(with_default)}, ["--check", "s.ttf"], (0, b"s.ttf: ok\n"),
           untouched({"s.ttf": stale_adjustment(with_default)}))
    yield ("--check: a failure gives 2 and nothing is moved, not even the damaged font",
           {"a.ttf": with_default, "p.ttf": plain, "x.ttf": truncated},
           ["--check", "--symmetric", "a.ttf", "p.ttf", "x.ttf", "missing.ttf"],
           (2, b"a.ttf: would change: v0 65535:0x0003 -> v1 65535:0x000F\n"
               b"p.ttf: would change: none -> v1 65535:0x000F\n"
               b"x.ttf: failed: Read beyond end of file. " + UNCHANGED + b"\n"
               b"missing.ttf: failed: File not found. " + AT + b"\n"),
           untouched({"a.ttf": with_default, "p.ttf": plain, "x.ttf": truncated}))
    yield ("--check --keep-existing: a font with its own gasp is ok",
           {"t.ttf": tuned_written, "u.ttf": tuned}, ["--check", "--keep-existing", "t.ttf", "u.ttf"],
           (0, b"t.ttf: ok\nu.ttf: ok\n"), untouched({"t.ttf": tuned_written, "u.ttf": tuned}))
    yield ("a failure in the middle of a run does not end it, and leaves that font in place",
           {"a.ttf": plain, "x.ttf": truncated, "c.ttf": plain},
           ["--symmetric", "a.ttf", "x.ttf", "c.ttf"],
           (1, b"a.ttf: done\nx.ttf: failed: Read beyond end of file. " + UNCHANGED +
               b"\nc.ttf: done\n"),
           lambda s: s["a.ttf"] == s["c.ttf"] == with_symmetric and s["x.ttf"] == truncated
           and "x.ttf.$00" not in s)
    yield ("damaged and foreign files keep their names: nothing moves before the new font is ready",
           {"x.ttf": truncated, "e.ttf": b"", "n.ttf": b"wOF2" + plain[4:], "t.ttf": b"\0\1\0"},
           ["--symmetric", "x.ttf", "e.ttf", "n.ttf", "t.ttf"],
           (1, b"x.ttf: failed: Read beyond end of file. " + UNCHANGED + b"\n"
               b"e.ttf: failed: Read beyond end of file. " + UNCHANGED + b"\n"
               b"n.ttf: failed: Not a TrueType or OpenType font. " + UNCHANGED + b"\n"
               b"t.ttf: failed: Read beyond end of file. " + UNCHANGED + b"\n"),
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


UNKNOWN_TAIL = b"; a font whose name starts with -- is given as ./NAME or after --"
HELP = b""
VERSION = b""


def output_matches(expected, out):
    """True when `out` is `expected`, each AT in it standing for any eight
    upper-case hex digits in parentheses."""
    pattern = rb"\(at [0-9A-F]{8}\)".join(re.escape(part) for part in expected.split(AT))
    return re.fullmatch(pattern, out, re.S) is not None


def check_case(binary, scratch, title, files, args, expected, verify):
    folder = Folder(scratch, files)
    status, out, err = run(binary, folder, args)
    problems = []
    if status != expected[0] or not output_matches(expected[1], out):
        problems.append("exit %s, stdout %r; expected exit %s, %r" % (status, out, *expected))
    if err:
        problems.append("stderr %r" % err)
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
             "p.ttf": font_without_gasp(), "t.ttf": font_with_gasp(),
             "z.ttf": fontbuild.build_font(larger)}
    problems = []
    for options in ([], ["--symmetric"], ["--ranges", "8:0xA,65535:0xF"], ["--keep-existing"]):
        folder = Folder(scratch, fonts)
        status, out, _ = run(binary, folder, (options or ["--"]) + sorted(fonts))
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
    """An option run over a folder, then the same run again: the second
    moves and writes nothing, and says ok for every font."""
    problems = []
    fonts = {"p.ttf": font_without_gasp(), "t.ttf": font_with_gasp(),
             "c.ttc": collection_some_with_gasp()}
    for options in (["--symmetric"], ["--ranges", "8:0xA,65535:0xF"], ["--"]):
        folder = Folder(scratch, fonts)
        first = run(binary, folder, options + sorted(fonts))
        after_first = {n: (os.stat(os.path.join(folder.path, n)).st_ino, d)
                       for n, d in folder.state().items()}
        second = run(binary, folder, options + sorted(fonts))
        after_second = {n: (os.stat(os.path.join(folder.path, n)).st_ino, d)
                        for n, d in folder.state().items()}
        if first[0] != 0 or second != (0, b"c.ttc: ok\np.ttf: ok\nt.ttf: ok\n", b""):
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
                b"shared.ttc: would change: none -> v1 65535:0x000F\n", b""),
            (0, b"separate.ttc: done\nshared.ttc: done\n", b""),
            (0, b"separate.ttc: ok\nshared.ttc: ok\n", b"")]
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
    if got != (1, b"separate.ttc: would change: checksums\n", b""):
        problems.append("a stale member head checksum: %r" % (got,))
    return problems


def check_json(binary, scratch):
    """--json: one object a line, parsed and held against the files."""
    import json
    problems = []
    plain, tuned = font_without_gasp(), font_with_gasp()
    files = {"p.ttf": plain, "t.ttf": tuned, "c.ttc": collection_some_with_gasp(),
             "x.ttf": plain[:40], "caf\xe9.ttf": plain}
    folder = Folder(scratch, {})
    for name, data in files.items():
        with open(os.path.join(folder.path.encode(), name.encode("latin-1")), "wb") as f:
            f.write(data)
    names = [n.encode("latin-1") for n in sorted(files)]
    proc = subprocess.run([binary.encode(), b"--json", b"--keep-existing", b"--symmetric"] + names,
                          cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = proc.stdout.decode("utf-8").splitlines()
    if proc.returncode != 1 or proc.stderr or len(lines) != len(names):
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
    p, t, c, x = (objects.get(n) or {} for n in (b"p.ttf", b"t.ttf", b"c.ttc", b"x.ttf"))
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
         {"code": 100, "message": "Read beyond end of file.", "hint": None, "reason": None}),
        (re.fullmatch("[0-9A-F]{8}", (x.get("failure") or {}).get("location", "")) is not None,
         True),
        (list(p)[:6], ["name", "verdict", "note", "owner_changed", "backup", "gasp_before"]),
        (cafe.get("name"), "caf\ufffd.ttf"), (cafe.get("name_bytes"), "636166E92E747466"),
        (cafe.get("backup"), "caf\ufffd.ttf.$00"),
        ("name_bytes" in p, False)]
    for got, want in expect:
        if got != want:
            problems.append("got %r, expected %r" % (got, want))
    # The backups named are the originals, and the rewritten fonts have
    # the checksums the objects claim.
    if after.get(b"p.ttf.$00") != plain or after.get(b"t.ttf") != tuned:
        problems.append("the files do not match the objects")
    if head_checksums_right(after[b"p.ttf"]) != (True, True):
        problems.append("p.ttf: checksums not as its object says")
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
        checks.append(("--help names every option and the exit statuses",
                       lambda: [o for o in ("--symmetric", "--ranges", "--keep-existing",
                                            "--check", "--no-backup", "--json", "--help",
                                            "--version",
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
