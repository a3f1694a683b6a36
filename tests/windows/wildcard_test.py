#!/usr/bin/env python3
"""Wildcards in the Windows build's option runs, under Wine.

  wildcard_test.py --tool gaspall.exe --launcher launcher.exe [--font face.ttf]

No shell expands `*` and `?` on Windows, so an option run expands an
argument whose last part holds one: each entry of its folder whose long name
matches (case-insensitively, never by its 8.3 short name, hidden and system
entries left out) runs as if typed, in the order of the names' bytes. The
cases run on one folder of fonts with --check, which writes nothing, and
compare the lines (locations and a would-change's tables left out); the runs
that write compare their lines and files with the same names typed out.
Command lines go through launcher.exe, so that non-ASCII patterns reach the
tool as written. Wine must be set up (WINEPREFIX names a warmed prefix).
Prints one line a check and a summary line; exits 1 when any check failed.
"""

import argparse
import fnmatch
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from end_to_end import Checks, Runner, report_of, windows_path

# The fixture folder: fonts (copies of --font), a backup beside its font and
# one without it, a name whose 8.3 alias ends in .TTF but whose long name
# does not, a hidden and a system font, and a folder with a font, an
# OpenType name and a text file. Names in byte order: upper case first,
# then lower case, then the non-ASCII ones (é, then a character outside
# the BMP, a surrogate pair in UTF-16).
FONTS = ["B.TTF", "a.ttf", "ab.ttf", "font.ttfx", "lone.ttf.$00", "hidden.ttf", "system.ttf",
         "é.ttf", "\U0001d49c.ttf", "sub/c.ttf", "sub/d.otf"]
BACKUPS = ["a.ttf.$00"]  # beside a.ttf
TEXTS = ["sub/notes.txt"]
ATTRIBUTES = {"hidden.ttf": "+h", "system.ttf": "+s"}

CHANGE = "would change"
MISSING = "failed: File not found."
SKIPPED = "skipped (the backup of a.ttf)"
ALL_TTF = [("B.TTF", CHANGE), ("a.ttf", CHANGE), ("ab.ttf", CHANGE), ("é.ttf", CHANGE),
           ("\U0001d49c.ttf", CHANGE)]

# (what the case shows, the arguments after --check, the lines as
# (name, verdict)). {abs} stands for the fixture's Windows path with '\',
# {abs/} for it with '/'. The status follows from the lines.
CASES = [
    ("*.ttf in the working folder: long names only, hidden and system left out, in byte order",
     ["*.ttf"], ALL_TTF),
    ("the pattern's case does not matter", ["*.TTF"], ALL_TTF),
    ("upper-casing beyond ASCII: É matches é", ["É*"], [("é.ttf", CHANGE)]),
    ("? is one character, a surrogate pair included", ["?.ttf"],
     [("B.TTF", CHANGE), ("a.ttf", CHANGE), ("é.ttf", CHANGE), ("\U0001d49c.ttf", CHANGE)]),
    ("a relative folder with \\", ["sub\\*.ttf"], [("sub\\c.ttf", CHANGE)]),
    ("a relative folder with /", ["sub/*.?tf"], [("sub/c.ttf", CHANGE), ("sub/d.otf", CHANGE)]),
    ("an absolute folder with \\", ["{abs}\\sub\\*.ttf"], [("{abs}\\sub\\c.ttf", CHANGE)]),
    ("an absolute folder with /", ["{abs/}/sub/*.ttf"], [("{abs/}/sub/c.ttf", CHANGE)]),
    ("a drive's working folder", ["Z:a*"],
     [("Z:a.ttf", CHANGE), ("Z:a.ttf.$00", "skipped (the backup of Z:a.ttf)"),
      ("Z:ab.ttf", CHANGE)]),
    ("every entry in byte order, the folder walked where it stands, any name run as typed", ["*"],
     [("B.TTF", CHANGE), ("a.ttf", CHANGE), ("a.ttf.$00", SKIPPED), ("ab.ttf", CHANGE),
      ("font.ttfx", CHANGE), ("lone.ttf.$00", CHANGE), ("sub\\c.ttf", CHANGE),
      ("sub\\d.otf", CHANGE), ("é.ttf", CHANGE), ("\U0001d49c.ttf", CHANGE)]),
    ("a folder matched is walked (system.ttf, a system file, is not matched)", ["s*"],
     [("sub\\c.ttf", CHANGE), ("sub\\d.otf", CHANGE)]),
    ("a backup matched beside its font is skipped, one without it runs", ["*.$00"],
     [("a.ttf.$00", SKIPPED), ("lone.ttf.$00", CHANGE)]),
    ("a pattern that matches nothing is one failed line", ["*.otf"], [("*.otf", MISSING)]),
    (". and .. never match", [".*"], [(".*", MISSING)]),
    ("a pattern in a missing folder fails as a font there does", ["nosuch\\*.ttf"],
     [("nosuch\\*.ttf", "failed: Invalid filename.")]),
    ("a wildcard in a folder part is not expanded", ["*\\c.ttf"],
     [("*\\c.ttf", "failed: I/O error 123.")]),
    ("patterns among names keep the arguments' order", ["ab.ttf", "*.otf", "B*"],
     [("ab.ttf", CHANGE), ("*.otf", MISSING), ("B.TTF", CHANGE)]),
    ("hidden and system entries run when named", ["hidden.ttf", "system.ttf"],
     [("hidden.ttf", CHANGE), ("system.ttf", CHANGE)]),
]

LOCATION = re.compile(r" \(at [0-9A-F]{8}\)$")
SUMMARY = re.compile(r"^(\d+) fonts: \d+ done, \d+ ok, \d+ kept, \d+ would change, (\d+) failed, "
                     r"\d+ skipped\r?\n$")


def line_shape(line):
    """(name, verdict) of an option run's line: a would-change's tables, a
    failure's hint and location left out."""
    line = LOCATION.sub("", line)
    for verdict in (": would change: ", ": failed: "):
        if verdict in line:
            name, rest = line.split(verdict, 1)
            if verdict == ": would change: ":
                return name, CHANGE
            return name, "failed: " + rest[:rest.index(".") + 1]
    name, verdict = line.rsplit(": ", 1)
    return name, verdict


def make_fixture(folder, font):
    for name in FONTS + BACKUPS:
        (folder / name).parent.mkdir(exist_ok=True)
        shutil.copyfile(font, folder / name)
    for name in TEXTS:
        (folder / name).write_text("not a font\n")


def files_in(folder):
    return {str(p.relative_to(folder)): p.read_bytes()
            for p in sorted(pathlib.Path(folder).rglob("*")) if p.is_file()}


def set_attributes(folder, checks=None):
    """Marks the hidden and the system font (Wine keeps DOS attributes in an
    extended attribute of the file) and, given `checks`, checks that it took."""
    for name, flag in ATTRIBUTES.items():
        subprocess.run(["wine", "cmd", "/c", "attrib", flag, name], cwd=folder,
                       capture_output=True, timeout=120)
        if checks is None:
            continue
        shown = subprocess.run(["wine", "cmd", "/c", "attrib", name], cwd=folder,
                               capture_output=True, timeout=120).stdout.decode(errors="replace")
        letters = shown.split("Z:")[0]
        checks.check(f"the fixture: {name} is {flag[1:].upper()}", flag[1:].upper() in letters,
                     shown.strip())


def short_alias(checks, folder):
    """Wine gives font.ttfx an 8.3 alias that `*.ttf` would match: the case
    that shows the pattern never sees it. Returns the alias, or None."""
    listing = subprocess.run(["wine", "cmd", "/c", "dir", "/x"], cwd=folder, capture_output=True,
                             timeout=120).stdout.decode(errors="replace")
    found = re.search(r"(\S+)\s+font\.ttfx\r?$", listing, re.M)
    alias = found.group(1) if found and "~" in found.group(1) else None
    checks.check("the fixture: font.ttfx has an 8.3 alias that *.ttf matches",
                 alias is not None and fnmatch.fnmatch(alias.lower(), "*.ttf"), repr(alias))
    return alias


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, type=os.path.abspath)
    parser.add_argument("--launcher", required=True, type=os.path.abspath)
    parser.add_argument("--font", default="/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf")
    args = parser.parse_args()
    os.environ.setdefault("WINEDEBUG", "-all")

    checks = Checks()
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="gaspall-wildcards-"))
    try:
        runner = Runner(args, scratch)

        def run(arguments, folder):
            """The tool with `arguments` (each free of spaces) in `folder`:
            (status, stdout text, stderr bytes)."""
            status, out, err = runner.launch(args.tool, " ".join(["gaspall.exe"] + arguments),
                                             folder)
            return status, out.decode("utf-8", errors="replace"), err

        work = scratch / "fonts"
        work.mkdir()
        make_fixture(work, args.font)
        set_attributes(work, checks)
        alias = short_alias(checks, work)
        before = files_in(work)
        places = {"{abs}": windows_path(work), "{abs/}": windows_path(work).replace("\\", "/")}

        def placed(text):
            for key, value in places.items():
                text = text.replace(key, value)
            return text

        cases = list(CASES)
        if alias is not None:
            cases.append(("a pattern that only the 8.3 alias matches matches nothing",
                          [alias[:5] + "*"], [(alias[:5] + "*", MISSING)]))
        for name, arguments, expected in cases:
            arguments = [placed(a) for a in arguments]
            expected = [(placed(n), v) for n, v in expected]
            status, out, err = run(["--check"] + arguments, work)
            lines = [line_shape(line) for line in out.split("\n")[:-1]]
            failed = any(v.startswith("failed") for _, v in expected)
            changes = any(v == CHANGE for _, v in expected)
            want = 2 if failed else (1 if changes else 0)
            checks.check(f"--check {' '.join(arguments)}: {name}",
                         lines == expected and out.endswith("\n") and status == want,
                         f"status {status}, lines {lines}")
        checks.check("--check wrote nothing", files_in(work) == before)

        # A pattern that matches nothing counts as a failed font.
        status, out, err = run(["--check", "a.ttf", "*.otf"], work)
        summary = SUMMARY.match(err.decode(errors="replace"))
        checks.check("a pattern that matches nothing counts as one failed font",
                     status == 2 and bool(summary) and summary.groups() == ("2", "1"),
                     repr(err))

        # The plain run takes its one argument as a name: Windows refuses it.
        status, out, err = run(["*.ttf"], work)
        checks.check("the plain run `gaspall *.ttf` is unchanged: I/O error 123",
                     status == 1 and report_of(out.encode(), "gaspall.exe", "I/O error 123")
                     and files_in(work) == before, f"status {status}, stdout {out!r}")

        # Runs that write: the pattern's lines and files are those of its
        # matches typed out, in order.
        for number, (name, pattern, typed) in enumerate([
                ("-- *.ttf", ["--", "*.ttf"], ["--", "B.TTF", "a.ttf", "ab.ttf", "é.ttf",
                                              "\U0001d49c.ttf"]),
                ("--auto s*", ["--auto", "s*"], ["--auto", "sub"]),
                ("--symmetric *.$00", ["--symmetric", "*.$00"],
                 ["--symmetric", "a.ttf.$00", "lone.ttf.$00"]),
                ("-o out.ttf B*", ["-o", "out.ttf", "B*"], ["-o", "out.ttf", "B.TTF"]),
        ]):
            results = []
            for side, arguments in (("pattern", pattern), ("typed", typed)):
                folder = scratch / f"write-{number}-{side}"
                folder.mkdir()
                make_fixture(folder, args.font)
                set_attributes(folder)
                status, out, err = run(arguments, folder)
                results.append((status, LOCATION.sub("", out), err, files_in(folder)))
            pattern_run, typed_run = results
            checks.check(f"{name}: the lines, status and files of its matches typed out",
                         pattern_run == typed_run and pattern_run[3] != before,
                         f"pattern {pattern_run[:3]}, typed {typed_run[:3]}")

        # --output takes one font: a pattern must match exactly one entry,
        # and not a folder; one that matches nothing fails on its line.
        usage = "\nusage: gaspall FONT\n"
        for arguments, want_status, want_out in [
                (["-o", "out.ttf", "*.ttf"], 2, "gaspall: --output takes one font" + usage),
                (["-o", "out.ttf", "su*"], 2, "gaspall: --output takes one font, not a folder" + usage),
                (["-o", "out.ttf", "*.otf"], 1, "*.otf: failed: File not found.\n"),
        ]:
            status, out, err = run(arguments, work)
            out = LOCATION.sub("", out.split("\n")[0]) + "\n" + "\n".join(out.split("\n")[1:])
            checks.check(f"{' '.join(arguments)}: status {want_status}, nothing written",
                         status == want_status and out.startswith(want_out) and err == b""
                         and files_in(work) == before, f"status {status}, stdout {out!r}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"windows wildcards: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
