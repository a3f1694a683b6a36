#!/usr/bin/env python3
"""What the Windows build prints on a console, under Wine.

  console_test.py --tool gaspall.exe [--font face.ttf]

Each case runs the tool three times on the same folder: with standard output
in a file, through a pipe, and on a console (Wine's, on a pseudo-terminal
made by util-linux's `script`, in a UTF-8 locale). The file and the pipe must
get the same UTF-8 bytes, which hold the non-ASCII names as they were
given; the console must show the same text, compared as text: Wine adds
escape sequences of its own and a carriage return to every line end. Every
case changes nothing on disk (--check, missing fonts and folders, --help,
a usage error), so the three runs see the same folder. Prints one line a check and a
summary line; exits 1 when any check failed.
"""

import argparse
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from end_to_end import Checks  # one tally of checks for the Windows tests

# Wine's escape sequences on a terminal: CSI (cursor, erase, show and hide),
# OSC (the window title), and the two-character ones.
ESCAPES = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()=>][0-9A-Za-z]?")

# A name of 1,400 characters of three UTF-8 bytes each: its line is one write
# of more than 4,096 bytes, where the tool's writes to a console are cut into
# pieces, and the byte at 4,096 is the second of the 1,366th character. No
# such font exists.
LONG_NAME = "日" * 1400 + ".ttf"

# The block of the help that says what the messages of the Windows errors a
# user meets mean, as a failed line adds it.
HELP_HINTS = (
    "\n\nA failed font's line says what these messages mean:\n"
    "  Invalid filename. (the folder does not exist)\n"
    "  File access denied. (read-only, or no right to change its folder)\n"
    "  I/O error 32. (the file is open in another program)\n"
    "  I/O error 123. (a name Windows does not accept, such as a wildcard)\n"
    "  I/O error 206. (the path is too long)\n\nExit status: ")


def console_text(raw):
    """What a console run showed, as text: escapes and carriage returns gone."""
    return ESCAPES.sub("", raw.decode("utf-8", errors="replace")).replace("\r", "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, type=os.path.abspath)
    parser.add_argument("--font", default="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
    args = parser.parse_args()
    if shutil.which("script") is None:
        print("console test: util-linux's script is missing (scripts/deps installs it)")
        return 1

    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.setdefault("WINEDEBUG", "-all")
    checks = Checks()
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="gaspall-console-"))
    try:
        shutil.copyfile(args.font, scratch / "Zürich.ttf")
        shutil.copyfile(args.font, scratch / "Ελληνικά.ttf")
        shutil.copyfile(args.tool, scratch / "gaspall.exe")
        shutil.copyfile(args.tool, scratch / "prüfen.exe")
        cases = [
            # (name, program, arguments, exit status, texts the output must hold)
            ("lines of several fonts", "gaspall.exe",
             ["--check", "Zürich.ttf", "日本語.ttf", "Ελληνικά.ttf"], 2,
             ["Zürich.ttf: would change: ", "日本語.ttf: failed: File not found.",
              "Ελληνικά.ttf: would change: "]),
            ("JSON lines", "gaspall.exe", ["--check", "--json", "Zürich.ttf", "日本語.ttf"], 2,
             ['{"name": "Zürich.ttf", "verdict": "would change"', '{"name": "日本語.ttf"']),
            ("the help, with what the messages Windows users meet mean", "gaspall.exe",
             ["--help"], 0, ["usage: gaspall FONT", HELP_HINTS, "Exit status: "]),
            ("a failed line with its message's plain words", "gaspall.exe",
             ["--check", "Zürich.ttf", "日本語\\Zürich.ttf"], 2,
             ["Zürich.ttf: would change: ", "日本語\\Zürich.ttf: failed: Invalid filename. "
              "(the folder does not exist) (at "]),
            ("the plain run's report, from a program of a non-ASCII name", "prüfen.exe",
             ["fehlt.ttf"], 1, ["Exception EInOutError in module prüfen.exe at ",
                                ".\nFile not found.\r\n"]),
            ("a usage error naming a non-ASCII option", "gaspall.exe", ["--prüfe", "Zürich.ttf"],
             2, ["--prüfe", "usage: gaspall FONT"]),
            ("a line longer than a console write, cut inside a character", "gaspall.exe",
             ["--", LONG_NAME], 1, [LONG_NAME + ": failed: File not found. (at "]),
        ]
        before = sorted(p.name for p in scratch.iterdir())
        for name, program, arguments, status, holds in cases:
            command = ["wine", program] + arguments
            # A file.
            out_path = pathlib.Path(tempfile.mkstemp(prefix="stdout-")[1])
            with open(out_path, "wb") as out:
                done = subprocess.run(command, cwd=scratch, env=env, stdout=out,
                                      stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                      timeout=120)
            in_file = out_path.read_bytes()
            out_path.unlink()
            text = in_file.decode("utf-8", errors="replace")
            checks.check(f"{name}: to a file, status {status} and UTF-8 with the names",
                         done.returncode == status and all(h in text for h in holds),
                         f"status {done.returncode}, {in_file[:300]!r}")
            # A pipe.
            piped = subprocess.run(command, cwd=scratch, env=env, capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=120)
            checks.check(f"{name}: through a pipe, the same bytes as to a file",
                         piped.returncode == status and piped.stdout == in_file,
                         f"status {piped.returncode}, {piped.stdout[:300]!r}")
            # A console, wide enough and tall enough that Wine neither wraps
            # a line nor scrolls.
            line = "stty cols 10000 rows 1000; exec " + shlex.join(command)
            shown = subprocess.run(["script", "-qec", line, "/dev/null"], cwd=scratch, env=env,
                                   capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
            seen = console_text(shown.stdout)
            # The console shows standard error too: a run of several fonts
            # ends with its count there, after the lines.
            errors = piped.stderr.decode("utf-8", errors="replace")
            checks.check(f"{name}: on a console, the same text",
                         shown.returncode == status and seen == (text + errors).replace("\r", ""),
                         f"status {shown.returncode}, shown {seen[:300]!r}, "
                         f"in the file {text[:300]!r}")
        checks.check("nothing changed in the folder",
                     sorted(p.name for p in scratch.iterdir()) == before)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"windows console: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
