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
         b"               [--check] [--] FONT...\n"
         b"       gaspall --help | --version\n")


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

    yield ("--symmetric writes version 1, one range 65535:0x000F",
           {"f.ttf": plain}, ["--symmetric", "f.ttf"], (0, b"f.ttf: done\n"),
           lambda s: tables_of(s["f.ttf"])[b"gasp"] == SYMMETRIC and s["f.ttf.$00"] == plain)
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
           (0, b"a.ttf: ok\nb.ttf: ok\n"), lambda s: set(s) == {"a.ttf", "b.ttf"})
    yield ("--check: one that would change gives 1, with its old and new gasp",
           {"a.ttf": with_default, "t.ttf": tuned}, ["--check", "a.ttf", "t.ttf"],
           (1, b"a.ttf: ok\nt.ttf: would change: v1 8:0x000A,16:0x0007,65535:0x000F -> "
               b"v0 65535:0x0003\n"),
           lambda s: s == {"a.ttf": with_default, "t.ttf": tuned})
    yield ("--check: a failure gives 2 and nothing is moved, not even the damaged font",
           {"a.ttf": with_default, "p.ttf": plain, "x.ttf": truncated},
           ["--check", "--symmetric", "a.ttf", "p.ttf", "x.ttf", "missing.ttf"],
           (2, b"a.ttf: would change: v0 65535:0x0003 -> v1 65535:0x000F\n"
               b"p.ttf: would change: none -> v1 65535:0x000F\n"
               b"x.ttf: failed: Read beyond end of file.\n"
               b"missing.ttf: failed: File not found.\n"),
           lambda s: s == {"a.ttf": with_default, "p.ttf": plain, "x.ttf": truncated})
    yield ("--check --keep-existing: a font with its own gasp is ok when nothing else changes",
           {"t.ttf": tuned_written}, ["--check", "--keep-existing", "t.ttf"], (0, b"t.ttf: ok\n"),
           lambda s: s == {"t.ttf": tuned_written})
    yield ("--check --keep-existing: the same table both sides when only the layout would change",
           {"t.ttf": tuned}, ["--check", "--keep-existing", "t.ttf"],
           (1, b"t.ttf: would change: v1 8:0x000A,16:0x0007,65535:0x000F -> "
               b"v1 8:0x000A,16:0x0007,65535:0x000F\n"),
           lambda s: s == {"t.ttf": tuned})
    yield ("a failure in the middle of a run does not end it; exit 1",
           {"a.ttf": plain, "x.ttf": truncated, "c.ttf": plain},
           ["--symmetric", "a.ttf", "x.ttf", "c.ttf"],
           (1, b"a.ttf: done\nx.ttf: failed: Read beyond end of file.\nc.ttf: done\n"),
           lambda s: s["a.ttf"] == s["c.ttf"] == with_symmetric and "x.ttf" not in s
           and s["x.ttf.$00"] == truncated)
    yield ("control bytes in a name are shown as \\xNN",
           {}, ["--check", "a\tb\x7f.ttf"], (2, b"a\\x09b\\x7F.ttf: failed: File not found.\n"),
           lambda s: s == {})
    yield ("--help, with other options, prints the usage", {}, ["--check", "--help"],
           (0, USAGE), lambda s: s == {})
    yield ("--version prints the project's version", {}, ["--version"],
           (0, b"gaspall " + VERSION + b"\n"), lambda s: s == {})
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
            (["--check", "--", ""], b"no font is named")]:
        yield ("usage error: " + " ".join(args), {"f.ttf": plain}, args, usage_error(what),
               lambda s: s == {"f.ttf": plain})


VERSION = b""


def check_case(binary, scratch, title, files, args, expected, verify):
    folder = Folder(scratch, files)
    status, out, err = run(binary, folder, args)
    problems = []
    if (status, out) != expected:
        problems.append("exit %s, stdout %r; expected exit %s, %r" % (status, out, *expected))
    if err:
        problems.append("stderr %r" % err)
    state = folder.state()
    if not problems and not verify(state):
        problems.append("files afterwards: %s" % {n: len(d) for n, d in state.items()})
    return problems


def check_many_equals_alone(binary, scratch):
    """Each font of a multi-font run ends byte for byte as its run alone."""
    fonts = {"p.ttf": font_without_gasp(), "t.ttf": font_with_gasp(),
             "c.ttc": collection_some_with_gasp()}
    problems = []
    for options in ([], ["--symmetric"], ["--ranges", "8:0xA,65535:0xF"], ["--keep-existing"]):
        folder = Folder(scratch, fonts)
        status, out, _ = run(binary, folder, (options or ["--"]) + sorted(fonts))
        state = folder.state()
        for name, data in fonts.items():
            if state[name] != alone(binary, scratch, options, data, name):
                problems.append("%s with %s differs from its run alone" % (name, options))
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
    global VERSION
    binary = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="gaspall-options-")
    passed = failed = 0
    try:
        VERSION = subprocess.run([binary, "--version"], stdout=subprocess.PIPE).stdout.split()[-1]
        checks = [(title, (lambda c=c: check_case(binary, scratch, *c)))
                  for c in cases(binary, scratch) for title in [c[0]]]
        checks.append(("a multi-font run equals each font's run alone",
                       lambda: check_many_equals_alone(binary, scratch)))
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
