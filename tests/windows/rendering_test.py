#!/usr/bin/python3
"""What a renderer makes of the tables `gaspall --auto` writes, under Wine.

  rendering_test.py --tool gaspall.exe --renderer rendering_mode.exe

Each case builds a font with fontTools from a font under /usr/share/fonts
(DejaVu's TrueType fonts, hinted or with their glyph programs removed; a CFF
face of Noto CJK), runs the Windows tool with --auto on it and checks the
exit status, the line, the files left in the folder, and the gasp table read
back with fontTools; --check --auto must then find the font ok and a second
--auto run must write nothing. Then Wine's DirectWrite (rendering_mode.exe,
IDWriteFontFace3::GetRecommendedRenderingMode) is asked how it would render
every new font: a font with instructions must be grid-fitted with symmetric
smoothing, one without them smoothed and not grid-fitted (unless
--unhinted-flags asks otherwise). Wine reads the table this way: flag 0x0008
(symmetric smoothing) gives NATURAL_SYMMETRIC, and 0x0001 or 0x0004 turn grid
fitting on; above 20 ppem it picks NATURAL_SYMMETRIC whatever the table says
and from 100 ppem OUTLINE, so the sizes asked are those where the table
decides. Wine takes the symmetric flags from a version 0 table too, so the
table's version is checked with fontTools, not the renderer.

Needs Debian's python3 (fontTools) and a warmed Wine prefix (WINEPREFIX).
Prints one line a check and 'N passed, M failed'; exits 1 when a check
failed.
"""

import argparse
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from fontTools.ttLib import TTCollection, TTFont, newTable
from fontTools.ttLib.tables import ttProgram
from fontTools.ttLib.tables.DefaultTable import DefaultTable
from fontTools.ttLib.tables._f_v_a_r import Axis
from fontTools.ttLib.tables._g_l_y_f import Glyph

from end_to_end import Checks  # one tally of checks for the Windows tests

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
# DejaVu Serif Italic is shipped without glyph programs (fpgm, prep and cvt
# are there) and with a version 0 table of two ranges.
DEJAVU_ITALIC = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Italic.ttf"
NOTO_CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"

SIZES = (9, 12, 16, 20)
GRID_FITTED = ("NATURAL_SYMMETRIC", "GRID_FIT_MODE_ENABLED")
SMOOTHED = ("NATURAL_SYMMETRIC", "GRID_FIT_MODE_DISABLED")
# Flags 0x0001 alone: grid fitted, not symmetric.
ASYMMETRIC_GRID_FITTED = ("NATURAL", "GRID_FIT_MODE_ENABLED")
# No table at all.
NO_TABLE = ("NATURAL", "GRID_FIT_MODE_DISABLED")

V1_GRID_FITTED = (1, {65535: 0x000F})
V1_SMOOTHED = (1, {65535: 0x000A})
HAND_TUNED = (1, {10: 0x000A, 65535: 0x000F})
UNTOUCHED = "untouched"


# Fixtures. Each builder writes the font to `path`.

def set_gasp(font, table):
    """Gives `font` the gasp table (version, ranges), or none for None. The
    table goes in as bytes: fontTools would write version 1 exactly when a
    range has flags above 0x0003, whatever version it is given."""
    if "gasp" in font:
        del font["gasp"]
    if table is not None:
        version, ranges = table
        gasp = DefaultTable("gasp")
        gasp.data = struct.pack(">HH", version, len(ranges)) + b"".join(
            struct.pack(">HH", ppem, flags) for ppem, flags in sorted(ranges.items()))
        font["gasp"] = gasp


def strip_programs(font, keep=None, empty_composites=False):
    """Removes every glyph's instructions but those of the glyph `keep`;
    fpgm, prep and cvt stay. A composite glyph loses its instructions flag,
    or with `empty_composites` keeps it with zero bytes of instructions."""
    glyf = font["glyf"]
    for name in font.getGlyphOrder():
        glyph = glyf[name]
        if name == keep:
            continue
        if glyph.isComposite():
            if hasattr(glyph, "program"):
                if empty_composites:
                    glyph.program = ttProgram.Program()
                    glyph.program.fromBytecode(b"")
                else:
                    del glyph.program
        elif glyph.numberOfContours != 0:
            glyph.program = ttProgram.Program()
            glyph.program.fromBytecode(b"")


def first_instructed(font, composite):
    """The first glyph (composite or simple) with instructions."""
    glyf = font["glyf"]
    for name in font.getGlyphOrder():
        glyph = glyf[name]
        if (glyph.isComposite() == composite and hasattr(glyph, "program")
                and glyph.program.getBytecode()):
            return name
    raise RuntimeError(f"{DEJAVU} has no such glyph")


def dejavu(table, strip=None, variable=False, no_outlines=False):
    """DejaVu Sans with the gasp table `table`; `strip` is None (every
    glyph program kept), "all", "all, zero-length composite programs",
    "all but a simple glyph's" or "all but a composite glyph's"."""
    font = TTFont(DEJAVU)
    set_gasp(font, table)
    if strip == "all":
        strip_programs(font)
    elif strip == "all, zero-length composite programs":
        strip_programs(font, empty_composites=True)
    elif strip == "all but a simple glyph's":
        strip_programs(font, keep=first_instructed(font, composite=False))
    elif strip == "all but a composite glyph's":
        strip_programs(font, keep=first_instructed(font, composite=True))
    if no_outlines:
        for name in font.getGlyphOrder():
            font["glyf"][name] = Glyph()
    if variable:
        axis = Axis()
        axis.axisTag, axis.minValue, axis.defaultValue, axis.maxValue = "wght", 400, 400, 700
        axis.axisNameID = font["name"].addName("Weight")
        fvar = newTable("fvar")
        fvar.axes, fvar.instances = [axis], []
        font["fvar"] = fvar
        gvar = newTable("gvar")
        gvar.version, gvar.reserved = 1, 0
        gvar.variations = {name: [] for name in font.getGlyphOrder()}
        font["gvar"] = gvar
    return font


def build_font(**options):
    def build(path):
        dejavu(**options).save(path)
    return build


def build_copy(source):
    def build(path):
        shutil.copyfile(source, path)
    return build


def noto_cjk_face():
    return TTCollection(NOTO_CJK)[0]


def build_cff(path):
    noto_cjk_face().save(path)


def build_collection(*members):
    """A collection of the fonts the functions in `members` make."""
    def build(path):
        collection = TTCollection()
        collection.fonts = [member() for member in members]
        collection.save(path)
    return build


def with_empty_composite_programs(build):
    """`build`, then a check that the font it made has composite glyphs
    with the instructions flag and no instructions (fontTools reads a
    program only for a glyph with the flag)."""
    def checked(path):
        build(path)
        font = TTFont(path)
        glyf = font["glyf"]
        if not any(glyf[name].isComposite() and hasattr(glyf[name], "program")
                   and not glyf[name].program.getBytecode() for name in font.getGlyphOrder()):
            raise RuntimeError("the fixture has no composite with empty instructions")
    return checked


# The cases: (name, file name, builder, extra arguments, verdict, note,
# the gasp table of each member afterwards (UNTOUCHED: the font's bytes are
# unchanged), and how each member must render afterwards (None: not asked,
# the font being unchanged)).
CASES = [
    ("instructed, as shipped (version 0, two ranges)", "face.ttf", build_copy(DEJAVU), [],
     "done", "instructed", [V1_GRID_FITTED], [GRID_FITTED]),
    ("instructed, no table", "face.ttf", build_font(table=None), [],
     "done", "instructed", [V1_GRID_FITTED], [GRID_FITTED]),
    ("instructed, the table of a font without instructions", "face.ttf",
     build_font(table=V1_SMOOTHED), [],
     "done", "instructed", [V1_GRID_FITTED], [GRID_FITTED]),
    ("instructed, version 0 with 0x000F", "face.ttf", build_font(table=(0, {65535: 0x000F})), [],
     "done", "instructed", [V1_GRID_FITTED], [GRID_FITTED]),
    ("instructed, version 1 with 0x000F already", "face.ttf", build_font(table=V1_GRID_FITTED),
     [], "ok", "instructed", [UNTOUCHED], [None]),
    ("instructed, hand-tuned version 1 ranges kept", "face.ttf", build_font(table=HAND_TUNED),
     [], "ok", "instructed", [UNTOUCHED], [None]),
    ("instructed, only one simple glyph has instructions", "face.ttf",
     build_font(table=None, strip="all but a simple glyph's"), [],
     "done", "instructed", [V1_GRID_FITTED], [GRID_FITTED]),
    ("instructed, only one composite glyph has instructions", "face.ttf",
     build_font(table=None, strip="all but a composite glyph's"), [],
     "done", "instructed", [V1_GRID_FITTED], [GRID_FITTED]),
    ("instructed variable font", "face.ttf", build_font(table=None, variable=True), [],
     "done", "instructed", [V1_GRID_FITTED], [GRID_FITTED]),
    ("uninstructed (fpgm, prep and cvt kept), no table", "face.ttf",
     build_font(table=None, strip="all"), [],
     "done", "uninstructed", [V1_SMOOTHED], [SMOOTHED]),
    ("uninstructed, as shipped (version 0, two ranges)", "face.ttf", build_copy(DEJAVU_ITALIC),
     [], "done", "uninstructed", [V1_SMOOTHED], [SMOOTHED]),
    ("uninstructed, composites flagged with zero bytes of instructions", "face.ttf",
     with_empty_composite_programs(
         build_font(table=None, strip="all, zero-length composite programs")), [],
     "done", "uninstructed", [V1_SMOOTHED], [SMOOTHED]),
    ("uninstructed, version 1 ranges replaced", "face.ttf",
     build_font(table=HAND_TUNED, strip="all"), [],
     "done", "uninstructed", [V1_SMOOTHED], [SMOOTHED]),
    ("uninstructed, the plain edit's table", "face.ttf",
     build_font(table=(0, {65535: 0x0003}), strip="all"), [],
     "done", "uninstructed", [V1_SMOOTHED], [SMOOTHED]),
    ("uninstructed, version 1 with 0x000A already", "face.ttf",
     build_font(table=V1_SMOOTHED, strip="all"), [], "ok", "uninstructed", [UNTOUCHED], [None]),
    ("uninstructed, --unhinted-flags 0x000F", "face.ttf", build_font(table=None, strip="all"),
     ["--unhinted-flags", "0x000F"], "done", "uninstructed", [V1_GRID_FITTED], [GRID_FITTED]),
    ("uninstructed, --unhinted-flags 1 (decimal)", "face.ttf",
     build_font(table=None, strip="all"), ["--unhinted-flags", "1"],
     "done", "uninstructed", [(1, {65535: 0x0001})], [ASYMMETRIC_GRID_FITTED]),
    ("uninstructed variable font", "face.ttf",
     build_font(table=None, strip="all", variable=True), [],
     "done", "uninstructed", [V1_SMOOTHED], [SMOOTHED]),
    ("no outlines at all", "face.ttf", build_font(table=None, strip="all", no_outlines=True), [],
     "done", "uninstructed", [V1_SMOOTHED], [SMOOTHED]),
    ("instructed, --unhinted-flags 0 is not for it", "face.ttf", build_font(table=None),
     ["--unhinted-flags", "0"], "done", "instructed", [V1_GRID_FITTED], [GRID_FITTED]),
    ("CFF face", "face.otf", build_cff, [], "kept", "cff", [UNTOUCHED], [None]),
    ("CFF collection, every member", "face.ttc", build_copy(NOTO_CJK), [], "kept", "cff",
     [UNTOUCHED] * 10, [None] * 10),
    ("collection: instructed, uninstructed", "face.ttc",
     build_collection(lambda: dejavu(None), lambda: dejavu(None, strip="all")), [],
     "done", "instructed, uninstructed", [V1_GRID_FITTED, V1_SMOOTHED],
     [GRID_FITTED, SMOOTHED]),
    ("collection: instructed, CFF (left without a table)", "face.ttc",
     build_collection(lambda: dejavu(None), noto_cjk_face), [],
     "done", "instructed, cff", [V1_GRID_FITTED, None], [GRID_FITTED, NO_TABLE]),
    ("collection: uninstructed, uninstructed, instructed (classes once each)", "face.ttc",
     build_collection(lambda: dejavu((0, {65535: 3}), strip="all"),
                      lambda: dejavu(None, strip="all"), lambda: dejavu(None)), [],
     "done", "uninstructed, instructed", [V1_SMOOTHED, V1_SMOOTHED, V1_GRID_FITTED],
     [SMOOTHED, SMOOTHED, GRID_FITTED]),
]


def files_in(folder):
    return {p.name: p.read_bytes() for p in sorted(pathlib.Path(folder).iterdir())}


def wine(command, cwd, scratch):
    """Runs `wine command...`, standard output in a file outside `cwd`;
    returns (status, stdout, stderr)."""
    out = pathlib.Path(scratch) / "stdout"
    for attempt in (1, 2):
        with open(out, "wb") as stdout:
            done = subprocess.run(["wine"] + command, cwd=cwd, stdout=stdout,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300)
        # Both programs print something whenever they fail (gaspall its
        # line, the renderer a message): a silent failure is Wine's own
        # failure to start the program, seen now and then under load. It
        # is tried once more, and shown.
        if done.returncode == 0 or out.read_bytes() or done.stderr.strip() or attempt == 2:
            break
        print(f"rendering: Wine ran {command[0]} silently with status {done.returncode}; "
              "tried once more")
    return done.returncode, out.read_bytes(), done.stderr


def tables_of(path):
    """Each member's gasp table as (version, ranges), None where there is none."""
    if path.suffix == ".ttc":
        fonts = TTCollection(str(path)).fonts
    else:
        fonts = [TTFont(str(path))]
    return [(font["gasp"].version, dict(font["gasp"].gaspRange)) if "gasp" in font else None
            for font in fonts]


def renderings(renderer, paths, scratch):
    """{(path, member or None): {ppem: (mode, grid fit)}} from rendering_mode.exe
    on `paths` (relative to `scratch`), or the failure as a string."""
    status, out, err = wine([renderer, "--sizes", ",".join(map(str, SIZES))] + paths,
                            scratch, scratch)
    if status != 0:
        return f"rendering_mode.exe: status {status}, stderr {err!r}"
    found = {}
    for line in out.decode("utf-8").splitlines():
        name, ppem, mode, grid_fit = line.split(" ")
        path, _, member = name.partition("#")
        key = (path, int(member) if member else None)
        found.setdefault(key, {})[int(ppem)] = (mode, grid_fit)
    return found


def run_case(checks, tool, number, case, scratch):
    """Runs the tool on the case's font; returns the font's path relative to
    `scratch`."""
    name, file_name, build, extra, verdict, note, tables, _ = case
    folder = pathlib.Path(scratch) / f"case-{number}"
    folder.mkdir()
    font = folder / file_name
    build(font)
    original = font.read_bytes()
    changes = verdict == "done"
    auto = [tool, "--auto"] + extra + ["--", file_name]
    check = [tool, "--check", "--auto"] + extra + ["--", file_name]

    status, out, err = wine(check, folder, scratch)
    line = re.escape(f"{file_name}: ") + (
        rf"would change: .+ \({re.escape(note)}\)\n" if changes else re.escape(f"ok ({note})\n"))
    checks.check(f"{name}: --check --auto before", status == (1 if changes else 0)
                 and re.fullmatch(line.encode(), out) is not None and err == b""
                 and files_in(folder) == {file_name: original},
                 f"status {status}, stdout {out!r}, stderr {err!r}")

    status, out, err = wine(auto, folder, scratch)
    files = files_in(folder)
    expected_files = ({file_name: files.get(file_name), file_name + ".$00": original}
                      if changes else {file_name: original})
    checks.check(f"{name}: --auto", (status, out, err) == (
        0, f"{file_name}: {verdict} ({note})\n".encode(), b"") and files == expected_files
        and (not changes or files[file_name] != original),
        f"status {status}, stdout {out!r}, stderr {err!r}, files {sorted(files)}")

    if UNTOUCHED not in tables:
        found = tables_of(font)
        checks.check(f"{name}: the tables", found == tables, f"{found}, expected {tables}")

    after = files_in(folder)
    status, out, err = wine(check, folder, scratch)
    checks.check(f"{name}: --check --auto after", (status, out, err) == (
        0, f"{file_name}: ok ({note})\n".encode(), b"") and files_in(folder) == after,
        f"status {status}, stdout {out!r}, stderr {err!r}")
    again = "kept" if verdict == "kept" else "ok"
    status, out, err = wine(auto, folder, scratch)
    checks.check(f"{name}: a second --auto writes nothing", (status, out, err) == (
        0, f"{file_name}: {again} ({note})\n".encode(), b"") and files_in(folder) == after,
        f"status {status}, stdout {out!r}, stderr {err!r}, files {sorted(files_in(folder))}")
    return f"case-{number}/{file_name}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, type=os.path.abspath)
    parser.add_argument("--renderer", required=True, type=os.path.abspath,
                        help="rendering_mode.exe")
    args = parser.parse_args()

    os.environ.setdefault("WINEDEBUG", "-all")
    checks = Checks()
    scratch = tempfile.mkdtemp(prefix="gaspall-rendering-")
    try:
        paths = [run_case(checks, args.tool, number, case, scratch)
                 for number, case in enumerate(CASES)]
        asked = [(path, case) for path, case in zip(paths, CASES)
                 if any(expected is not None for expected in case[7])]
        found = renderings(args.renderer, [path for path, _ in asked], scratch)
        if not checks.check("rendering_mode.exe answers", isinstance(found, dict),
                            "" if isinstance(found, dict) else found):
            found = {}
        for path, case in asked:
            name, expected = case[0], case[7]
            members = range(len(expected)) if path.endswith(".ttc") else [None]
            for member, mode in zip(members, expected):
                if mode is None:
                    continue
                seen = found.get((path, member))
                label = name if member is None else f"{name}: member {member}"
                ok = seen == {ppem: mode for ppem in SIZES}
                checks.check(f"{label}: rendered {mode[0]}, {mode[1]} at {SIZES} ppem", ok,
                             "" if ok else str(seen))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"windows rendering: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
