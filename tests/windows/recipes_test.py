#!/usr/bin/env python3
"""The cmd lines of docs/windows.md, taken from the document, run under Wine.

  recipes_test.py --tool gaspall.exe --launcher launcher.exe --document windows.md
                  [--font face.ttf]

Each recipe runs as typed at a prompt (cmd /c and the line, handed to
CreateProcessW exactly, through launcher.exe) and, where the document says
so, as a line of a batch file (each % of a loop variable doubled), on a
fresh copy of a folder where runs of gaspall failed part-way: fonts that
are only under a backup name, one whose last run failed after an earlier
one succeeded, one with backups past .$09, names with spaces, &, %,
parentheses and non-ASCII letters, and what no recipe may touch (a folder
named like a backup, a backup of a text file, the text file). After each
run the whole folder is compared with what the document says it does.
Prints one line a check and a summary line; exits 1 when any check failed.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from end_to_end import Checks  # one tally of checks for the Windows tests

# Each recipe is the one ```bat block of the document that holds its key.
RECIPES = {
    "batch": 'for %f in (*.ttf *.otf *.ttc) do @gaspall -- "%f"',
    "batch file": 'for %%f in (*.ttf *.otf *.ttc) do gaspall -- "%%f"',
    "restore one": 'move "face.ttf.$01" "face.ttf"',
    "restore": 'move "%~nb.$%i%j" "%~nb"',
    "clean": '@if exist "%~nb" del "%b"',
    "clean keeping originals": 'if not "%~xb"==".$00" del "%b"',
    "drop": '"%~dp0gaspall.exe" -- %*',
}


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def bat_blocks(document):
    return re.findall(r"^```bat\n(.*?)^```$", document, re.S | re.M)


def as_batch_file(line):
    """A line typed at the prompt as a batch file holds it: each % of a loop
    variable (%f, %~nb) doubled."""
    return re.sub(r"%(?=~?[a-z])", "%%", line)


class Runner:
    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.count = 0
        # gaspall on the PATH of every Windows program Wine starts.
        self.bin = scratch / "bin"
        self.bin.mkdir()
        shutil.copyfile(args.tool, self.bin / "gaspall.exe")
        self.env = dict(os.environ, WINEPATH=windows_path(self.bin))
        self.env.setdefault("WINEDEBUG", "-all")

    def file(self, text, suffix):
        self.count += 1
        path = self.scratch / f"run-{self.count}{suffix}"
        path.write_bytes(text.encode("utf-8"))
        return path

    def launch(self, program, line, folder):
        """Runs `line` as the whole command line of `program`, in `folder`:
        (status, standard output as text with its carriage returns gone)."""
        line_file = self.file(line, ".line")
        done = subprocess.run(["wine", self.args.launcher, program, windows_path(line_file)],
                              cwd=folder, env=self.env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=300)
        return done.returncode, done.stdout.decode("utf-8", errors="replace").replace("\r", "")

    def prompt(self, recipe, folder):
        """The recipe as typed at a cmd prompt."""
        return self.launch("C:\\windows\\system32\\cmd.exe", "cmd /c " + recipe, folder)

    def batch_file(self, text, folder):
        """The recipe as the lines of a batch file of its own."""
        bat = self.file(text.replace("\n", "\r\n") + "\r\n", ".bat")
        return self.launch("C:\\windows\\system32\\cmd.exe", f"cmd /c {windows_path(bat)}", folder)

    def gaspall(self, font, folder, *options):
        """A run of gaspall on `font` in `folder`, the plain run unless
        `options` are given: its status."""
        done = subprocess.run(["wine", self.bin / "gaspall.exe", *options, font], cwd=folder,
                              env=self.env, capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=120)
        return done.returncode


def state(folder, labels):
    """Every entry of `folder`: a folder as "<folder>", a file as the label
    of its bytes."""
    result = {}
    for entry in sorted(folder.iterdir()):
        if entry.is_dir():
            result[entry.name] = "<folder>"
        else:
            data = entry.read_bytes()
            result[entry.name] = labels.get(data, f"<{len(data)} unknown bytes>")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, type=os.path.abspath)
    parser.add_argument("--launcher", required=True, type=os.path.abspath)
    parser.add_argument("--document", required=True)
    parser.add_argument("--font", default="/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf")
    args = parser.parse_args()

    checks = Checks()
    blocks = bat_blocks(pathlib.Path(args.document).read_text(encoding="utf-8"))
    recipes = {}
    for name, key in RECIPES.items():
        found = [block.rstrip("\n") for block in blocks if key in block]
        if checks.check(f"the document has one cmd block for {name}", len(found) == 1,
                        f"{len(found)} blocks hold {key!r}"):
            recipes[name] = found[0]
    if len(recipes) != len(RECIPES):
        print(f"windows recipes: {checks.passed} passed, {checks.failed} failed")
        return 1
    checks.check("the batch file's loop is the prompt's with %% for %, after @echo off",
                 recipes["batch file"] == "@echo off\n" + as_batch_file(recipes["batch"]).replace(
                     "do @gaspall", "do gaspall"),
                 f"{recipes['batch file']!r}")

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="gaspall-recipes-"))
    try:
        runner = Runner(args, scratch)
        original = pathlib.Path(args.font).read_bytes()
        truncated = original[:2]
        work = scratch / "new"
        work.mkdir()
        (work / "f.ttf").write_bytes(original)
        runner.gaspall("f.ttf", work)
        new = (work / "f.ttf").read_bytes()
        # What an option run (the batch loop's `gaspall -- "%f"`, the drop
        # batch) writes: OpenType head checksums, so other bytes.
        (work / "o.ttf").write_bytes(original)
        runner.gaspall("o.ttf", work, "--")
        option_new = (work / "o.ttf").read_bytes()
        labels = {original: "original", new: "new", option_new: "option new",
                  truncated: "truncated", b"notes\r\n": "notes"}
        for number in range(11):
            labels[b"gap %02X" % number] = f"gap {number:02X}"

        # A folder of sound fonts, for the batch loop.
        fonts = ["good.ttf", "My Font.otf", "R&D 100% (v2).ttf", "Zürich.ttf", "coll.ttc"]
        sound = scratch / "sound"
        sound.mkdir()
        for font in fonts:
            (sound / font).write_bytes(original)
        (sound / "notes.txt").write_bytes(b"notes\r\n")
        (sound / "dir.ttf").mkdir()
        rewritten = ({font: "option new" for font in fonts}
                     | {f"{font}.$00": "original" for font in fonts})
        for form in ("batch", "batch file"):
            folder = scratch / f"{form}-folder"
            shutil.copytree(sound, folder)
            run = runner.prompt if form == "batch" else runner.batch_file
            status, out = run(recipes[form], folder)
            done = sorted(line[:-len(": done")] for line in out.splitlines() if line.endswith(": done"))
            others = [line for line in out.splitlines()
                      if not line.endswith(": done") and not line.endswith(": ok")]
            checks.check(f"{form}: one line done for each font, nothing failed",
                         done == sorted(fonts) and not others, repr(out))
            checks.check(f"{form}: each font rewritten, its original as .$00",
                         state(folder, labels) == rewritten | {"notes.txt": "notes",
                                                               "dir.ttf": "<folder>"},
                         str(state(folder, labels)))
            # Once more: every font is already right.
            status, out = run(recipes[form], folder)
            checks.check(f"{form}, again: every font ok, nothing moved",
                         sorted(out.splitlines()) == sorted(f"{font}: ok" for font in fonts)
                         and state(folder, labels) == rewritten | {"notes.txt": "notes",
                                                                   "dir.ttf": "<folder>"},
                         f"{out!r} {state(folder, labels)}")

        # A folder where runs failed part-way: plain runs of gaspall on
        # damaged fonts left them under a backup name only.
        failed = scratch / "failed"
        failed.mkdir()
        for font in fonts:
            (failed / font).write_bytes(original)
        (failed / "short.ttf").write_bytes(truncated)
        (failed / "Ünïcödé 日本.ttf").write_bytes(truncated)
        for font in fonts + ["short.ttf", "Ünïcödé 日本.ttf"]:
            runner.gaspall(font, failed)
        runner.gaspall("My Font.otf", failed)  # a second backup, of the first run's font
        # A font that was changed after its first run, and whose next run failed.
        (failed / "R&D 100% (v2).ttf").write_bytes(truncated)
        runner.gaspall("R&D 100% (v2).ttf", failed)
        # A font whose backups go past .$09, the last the newest.
        for number in range(11):
            (failed / f"gap.ttf.${number:02X}").write_bytes(b"gap %02X" % number)
        (failed / "notes.txt.$00").write_bytes(b"notes\r\n")
        (failed / "old.ttf.$00").mkdir()
        before = state(failed, labels)
        gaps = {f"gap.ttf.${number:02X}": f"gap {number:02X}" for number in range(11)}
        expected_before = {
            "good.ttf": "new", "good.ttf.$00": "original",
            "My Font.otf": "new", "My Font.otf.$00": "original", "My Font.otf.$01": "new",
            "R&D 100% (v2).ttf.$00": "original", "R&D 100% (v2).ttf.$01": "truncated",
            "Zürich.ttf": "new", "Zürich.ttf.$00": "original",
            "coll.ttc": "new", "coll.ttc.$00": "original",
            "short.ttf.$00": "truncated", "Ünïcödé 日本.ttf.$00": "truncated",
            "notes.txt.$00": "notes", "old.ttf.$00": "<folder>",
        } | gaps
        if not checks.check("the folder where runs failed part-way", before == expected_before,
                            str(before)):
            return 1

        restored = dict(expected_before)
        for font, backup in (("R&D 100% (v2).ttf", ".$01"), ("short.ttf", ".$00"),
                             ("Ünïcödé 日本.ttf", ".$00"), ("gap.ttf", ".$0A")):
            restored[font] = restored.pop(font + backup)
        cleaned = {name: label for name, label in expected_before.items()
                   if not re.match(r"(good\.ttf|My Font\.otf|Zürich\.ttf|coll\.ttc)\.\$", name)}
        kept = {name: label for name, label in expected_before.items() if name != "My Font.otf.$01"}
        cases = [
            # (recipe, as a batch file too, what the folder holds afterwards)
            ("restore", True, restored),
            ("clean", True, cleaned),
            ("clean keeping originals", True, kept),
        ]
        for name, both, expected in cases:
            for form in ("prompt", "batch file") if both else ("prompt",):
                folder = scratch / f"{name}-{form}"
                shutil.copytree(failed, folder)
                if form == "prompt":
                    status, out = runner.prompt(recipes[name], folder)
                else:
                    status, out = runner.batch_file(as_batch_file(recipes[name]), folder)
                after = state(folder, labels)
                checks.check(f"{name} ({form}): the folder afterwards", after == expected,
                             f"status {status}, output {out!r}: "
                             f"missing {sorted(set(expected.items()) - set(after.items()))}, "
                             f"unexpected {sorted(set(after.items()) - set(expected.items()))}")

        # One font put back by hand: its backups listed, the highest moved.
        folder = scratch / "one"
        folder.mkdir()
        (folder / "face.ttf.$00").write_bytes(original)
        (folder / "face.ttf.$01").write_bytes(new)
        listing, move = recipes["restore one"].split("\n")
        status, out = runner.prompt(listing, folder)
        checks.check("restore one: dir lists the backups",
                     sorted(out.split()) == ["face.ttf.$00", "face.ttf.$01"], repr(out))
        status, out = runner.prompt(move, folder)
        checks.check("restore one: the highest moved back",
                     state(folder, labels) == {"face.ttf": "new", "face.ttf.$00": "original"},
                     str(state(folder, labels)))

        # The drop batch beside gaspall.exe, run as Explorer runs it for two
        # fonts dropped on it: only a name with a space in quotes.
        drive_c = pathlib.Path(os.environ.get("WINEPREFIX", pathlib.Path.home() / ".wine"))
        tools = drive_c / "drive_c" / "gaspall-recipes-drop"
        shutil.rmtree(tools, ignore_errors=True)
        tools.mkdir()
        try:
            shutil.copyfile(args.tool, tools / "gaspall.exe")
            (tools / "gaspall-drop.bat").write_bytes(
                (recipes["drop"].replace("\n", "\r\n") + "\r\n").encode())
            (tools / "My Font.ttf").write_bytes(original)
            (tools / "b.ttf").write_bytes(original)
            here = "C:\\gaspall-recipes-drop\\"
            status, out = runner.launch(
                here + "gaspall-drop.bat",
                f'"{here}gaspall-drop.bat" "{here}My Font.ttf" {here}b.ttf', tools)
            checks.check("drop: a line for each font, then the pause",
                         out.startswith(f"{here}My Font.ttf: done\n{here}b.ttf: done\n")
                         and "Press any key" in out, repr(out))
            fonts_after = {name: label for name, label in state(tools, labels).items()
                           if not name.startswith("gaspall")}
            checks.check("drop: both fonts rewritten",
                         fonts_after == {"My Font.ttf": "option new",
                                         "My Font.ttf.$00": "original",
                                         "b.ttf": "option new", "b.ttf.$00": "original"},
                         str(fonts_after))
        finally:
            shutil.rmtree(tools, ignore_errors=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"windows recipes: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
