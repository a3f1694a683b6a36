#!/usr/bin/env python3
"""The ZIP's dev folder as a developer uses it: example.c built against it
alone, run under Wine with gaspall.dll beside it.

  dev_example_test.py --cpack CPACK --config CPackConfig.cmake --version VERSION
                      --cc MINGW_GCC [--font face.ttf]

cpack makes the ZIP in a scratch folder, which is unpacked there. The C
compiler of MinGW-w64 builds dev/example.c with nothing but the ZIP's dev
folder (its gaspall.h and one of its import libraries: MinGW's
libgaspall.dll.a, or MSVC's gaspall.lib, which GNU ld reads as link.exe
does), warnings as errors. Each program then runs under Wine (WINEPREFIX
names a warmed prefix) with the ZIP's gaspall.dll beside it, on a real font
whose name is not ASCII, given on the wide command line and passed on as
UTF-8: the font is rewritten into what the ZIP's gaspall.exe makes of it in
an option run with no option (gaspall -- FONT, whose rules the library
follows), its original kept under the backup name printed; a second
run finds it already right and makes no other backup; a missing font fails
with its message, its code and a location in gaspall.dll that the line
table's dll: lines hold. Prints one line a check and a summary line; exits
1 when any check failed.
"""

import argparse
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from end_to_end import Checks  # one tally of checks for the Windows tests

# How each import library is named to the linker.
IMPORT_LIBRARIES = {
    "libgaspall.dll.a": lambda dev: ["-L", str(dev), "-lgaspall"],
    "gaspall.lib": lambda dev: [str(dev / "gaspall.lib")],
}
NAME = "Café 字体.ttf"  # not ASCII, not even in one ANSI code page


def wine(program, arguments, cwd):
    done = subprocess.run(["wine", str(program)] + arguments, cwd=cwd, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120)
    return done.returncode, done.stdout


def dll_row(table, location):
    """The dll: line of the line table whose range holds `location`, or None."""
    for row in table.split("\r\n"):
        if row.startswith("dll:" + location[:7]):
            first, last, place, function = row[len("dll:"):].split(" ", 3)
            if int(first, 16) <= int(location, 16) <= int(last, 16):
                return place, function
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--font", default="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
    args = parser.parse_args()
    checks = Checks()
    original = pathlib.Path(args.font).read_bytes()

    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        subprocess.run([args.cpack, "-G", "ZIP", "-B", str(scratch / "package"), "--config",
                        args.config], check=True, stdout=subprocess.DEVNULL)
        with zipfile.ZipFile(scratch / "package" / f"gaspall-{args.version}-win64.zip") as z:
            z.extractall(scratch / "unpacked")
        top = scratch / "unpacked" / f"gaspall-{args.version}-win64"
        dev = top / "dev"
        table = (top / "gaspall-lines.txt").read_bytes().decode("utf-8")

        # What the ZIP's program makes of the font in an option run.
        (scratch / "reference").mkdir()
        (scratch / "reference" / "face.ttf").write_bytes(original)
        status, out = wine(top / "gaspall.exe", ["--", "face.ttf"], scratch / "reference")
        expected = (scratch / "reference" / "face.ttf").read_bytes()
        if not checks.check("gaspall -- face.ttf rewrites the font",
                            status == 0 and expected != original, f"status {status}, {out!r}"):
            return 1

        for library, link in IMPORT_LIBRARIES.items():
            run = scratch / library
            run.mkdir()
            program = run / "example.exe"
            built = subprocess.run([args.cc, "-municode", "-Wall", "-Wextra", "-Werror", "-o",
                                    str(program), str(dev / "example.c")] + link(dev),
                                   capture_output=True, text=True)
            if not checks.check(f"{library}: example.c builds against dev alone",
                                built.returncode == 0 and program.exists(),
                                built.stdout + built.stderr):
                continue
            shutil.copyfile(top / "gaspall.dll", run / "gaspall.dll")
            font = run / NAME
            font.write_bytes(original)
            backup = run / (NAME + ".$00")

            status, out = wine(program, [NAME], run)
            checks.check(f"{library}: a font named in UTF-8: done, the backup's name printed",
                         status == 0 and out == b"done\r\nthe original: " +
                         (NAME + ".$00").encode("utf-8") + b"\r\n", f"status {status}, {out!r}")
            checks.check(f"{library}: the font is what gaspall -- face.ttf makes",
                         font.read_bytes() == expected)
            checks.check(f"{library}: the original under the backup name",
                         backup.exists() and backup.read_bytes() == original)

            status, out = wine(program, [NAME], run)
            checks.check(f"{library}: run again, already right, nothing else made",
                         status == 0 and out == b"already right\r\n"
                         and sorted(p.name for p in run.iterdir()) ==
                         sorted(["example.exe", "gaspall.dll", NAME, NAME + ".$00"]),
                         f"status {status}, {out!r}, {sorted(p.name for p in run.iterdir())}")

            status, out = wine(program, ["missing.ttf"], run)
            match = re.fullmatch(rb"failed: File not found \(code 2\) at dll:([0-9A-F]{8})\r\n",
                                 out)
            row = dll_row(table, match.group(1).decode()) if match else None
            checks.check(f"{library}: a missing font fails with a location in gaspall.dll "
                         "that gaspall-lines.txt holds",
                         status == 1 and row is not None and row[0].startswith("./src/"),
                         f"status {status}, {out!r}, {row}")

    print(f"windows dev example: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
