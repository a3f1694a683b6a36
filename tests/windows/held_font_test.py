#!/usr/bin/env python3
"""The Windows build under Wine on a font that another program holds open.

  held_font_test.py --tool gaspall.exe --holder holder.exe
                    --linux-tool build/gaspall [--font face.ttf]

A holder that does not let others delete (or rename) the font: the plain run
and an option run end with "I/O error 32" and nothing moved, and --check
still answers as the Linux build does. The move asks for the right to
rename before it renames, so the refusal cannot depend on Windows refusing a
rename that Wine lets through. A holder that shares everything stops
nothing: each run then does what the Linux build does. The names and bytes
in the folder are checked after every run. Wine must be set up (WINEPREFIX
names a warmed prefix). Prints one line a check and a summary line; exits 1
when any check failed.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from end_to_end import Checks, report_of

# How each holder opens the font: what for, and what it lets others do
# (holder.exe's letters), and whether that refuses the move.
HOLDERS = [
    ("read, sharing reading and writing", "r", "rw", True),
    ("written, sharing reading and writing", "w", "rw", True),
    ("read, sharing everything", "r", "rwd", False),
]

RUNS = [
    ("plain run", ["face.ttf"]),
    ("option run", ["--symmetric", "face.ttf"]),
    ("--check", ["--check", "face.ttf"]),
]

OPTION_LINE = re.compile(
    rb"\Aface\.ttf: failed: I/O error 32\. \(the file is open in another program\) "
    rb"The font is unchanged\. \(at [0-9A-F]{8}\)\n\Z")


def files_in(folder):
    """Every name in `folder` with its bytes."""
    return {p.name: p.read_bytes() for p in sorted(pathlib.Path(folder).iterdir())}


def linux_run(linux_tool, font, arguments, scratch):
    """What the Linux build does with `arguments` on a copy of `font` named
    face.ttf: (status, stdout, the folder's files)."""
    folder = pathlib.Path(tempfile.mkdtemp(dir=scratch, prefix="linux-"))
    shutil.copyfile(font, folder / "face.ttf")
    done = subprocess.run([linux_tool] + arguments, cwd=folder, capture_output=True)
    result = (done.returncode, done.stdout, files_in(folder))
    shutil.rmtree(folder)
    return result


def held_run(tool, holder, access, share, font, arguments, folder, scratch):
    """Runs the Windows tool with `arguments` in `folder`, where face.ttf (a
    copy of `font`) is held by holder.exe. Returns (held, status, stdout,
    stderr), stdout from a file outside `folder`."""
    shutil.copyfile(font, folder / "face.ttf")
    keeper = subprocess.Popen(["wine", holder, "face.ttf", access, share], cwd=folder,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out_file = pathlib.Path(scratch) / (folder.name + ".out")
    try:
        held = keeper.stdout.readline().strip() == b"held"
        with open(out_file, "wb") as stdout:
            done = subprocess.run(["wine", tool] + arguments, cwd=folder, stdout=stdout,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
    finally:
        keeper.stdin.close()
        keeper.wait(timeout=60)
    return held, done.returncode, out_file.read_bytes(), done.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, type=os.path.abspath)
    parser.add_argument("--holder", required=True, type=os.path.abspath)
    parser.add_argument("--linux-tool", required=True, type=os.path.abspath)
    parser.add_argument("--font", default="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
    args = parser.parse_args()

    os.environ.setdefault("WINEDEBUG", "-all")
    checks = Checks()
    scratch = tempfile.mkdtemp(prefix="gaspall-held-")
    original = pathlib.Path(args.font).read_bytes()
    try:
        for number, (holder_name, access, share, refused) in enumerate(HOLDERS):
            for run_number, (run_name, arguments) in enumerate(RUNS):
                name = f"{holder_name}: {run_name}"
                folder = pathlib.Path(scratch) / f"held-{number}-{run_number}"
                folder.mkdir()
                held, status, out, err = held_run(args.tool, args.holder, access, share,
                                                  args.font, arguments, folder, scratch)
                if not checks.check(f"{name}: the holder has the font", held):
                    continue
                files = files_in(folder)
                linux = linux_run(args.linux_tool, args.font, arguments, scratch)
                seen = f"status {status}, stdout {out!r}, stderr {err!r}, files {sorted(files)}"
                if refused and run_name == "plain run":
                    ok = status == 1 and report_of(out, "gaspall.exe", "I/O error 32")
                elif refused and run_name == "option run":
                    ok = status == 1 and bool(OPTION_LINE.match(out))
                else:
                    # --check answers as on Linux whoever holds the font; a
                    # holder that shares everything changes nothing.
                    ok = (status, out) == linux[:2]
                checks.check(f"{name}: status and output", ok and err == b"", seen)
                if refused or run_name == "--check":
                    # Nothing moved, nothing left behind, the font as it was.
                    checks.check(f"{name}: the font alone, unchanged",
                                 files == {"face.ttf": original}, str(sorted(files)))
                else:
                    checks.check(f"{name}: the Linux build's files", files == linux[2],
                                 f"{sorted(files)}, Linux {sorted(linux[2])}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"windows held font: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
