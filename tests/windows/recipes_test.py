#!/usr/bin/env python3
"""README.txt of the Windows ZIP: plain text for its readers, its example
of a failure the shipped program's own, and its cmd lines run under Wine.

  recipes_test.py --tool gaspall.exe --launcher launcher.exe
                  [--readme README.txt] [--lines gaspall-lines.txt]
                  [--document other.md ...] [--font face.ttf]

README.txt (packaging/windows/README.txt unless --readme says otherwise) is
read as the ZIP ships it, with CR LF line ends. It must be plain text (no
Markdown marks), its lines under 80 characters, and it must name each file
of the ZIP. Its example of a failed run must be what gaspall.exe prints for
a missing font, in a run of one font and in an option run, and its example
of the line table must be a line of gaspall-lines.txt (--lines; else the
one beside the tool) whose range holds that location.

Each cmd line is an indented block of README.txt (or of a --document) that
holds its key. It runs as typed at a prompt (cmd /c and the line, handed to
CreateProcessW exactly, through launcher.exe) and, where README.txt says
so, as a line of a batch file (each % of a loop variable doubled), on a
fresh copy of a folder where runs of gaspall failed part-way: fonts that
are only under a backup name, one whose last run failed after an earlier
one succeeded, one with backups past .$09, names with spaces, &, %,
parentheses and non-ASCII letters, and what no recipe may touch (a folder
named like a backup, a backup of a text file, the text file). After each
run the whole folder is compared with what README.txt says it does.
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

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
README = SOURCE_ROOT / "packaging" / "windows" / "README.txt"

# Each recipe is the one indented block of the documents that holds its key.
RECIPES = {
    "wildcards": "gaspall --auto -- *.ttf *.otf",
    "restore one": 'move "face.ttf.$01" "face.ttf"',
    "clean": '@if exist "%~nb" del "%b"',
}

# Every file of the ZIP, which README.txt names (dev is a folder).
ZIP_FILES = ["gaspall.exe", "gaspall-drop.bat", "gaspall-restore.bat", "gaspall-lines.txt",
             "gaspall.dll", "dev", "gaspall.h", "libgaspall.dll.a", "gaspall.lib", "example.c",
             "README.txt", "LICENSE.txt"]

# Markdown's marks, which a plain-text reader would see as they are.
MARKDOWN = [
    ("a backtick", re.compile(r"`")),
    ("a # heading", re.compile(r"^#", re.M)),
    ("bold or a list of stars", re.compile(r"\*\*|^\s*\* ", re.M)),
    ("an underlined heading", re.compile(r"^(=+|-{3,})$", re.M)),
    ("a table row", re.compile(r"^\s*\|", re.M)),
    ("a link", re.compile(r"\]\(")),
]


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def indented_blocks(text):
    """The runs of lines indented by four spaces or more, without the four."""
    blocks, current = [], []
    for line in text.split("\n") + [""]:
        if line.startswith("    ") and line.strip():
            current.append(line[4:])
        elif current:
            blocks.append("\n".join(current))
            current = []
    return blocks


def shipped(path):
    """A text file as the ZIP ships it: CR LF line ends."""
    data = pathlib.Path(path).read_bytes()
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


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


def readme_checks(checks, args, readme):
    """README.txt as its readers see it, and its example of a failure
    against the program's own output."""
    text = readme.decode("utf-8")
    checks.check("README.txt: CR LF line ends", text.count("\n") == text.count("\r\n"))
    text = text.replace("\r\n", "\n")
    for label, mark in MARKDOWN:
        found = [line for line in text.split("\n") if mark.search(line)]
        checks.check(f"README.txt: plain text, no Markdown mark ({label})", not found,
                     repr(found[:3]))
    long_lines = [line for line in text.split("\n") if len(line) >= 80]
    checks.check("README.txt: every line under 80 characters", not long_lines,
                 repr(long_lines[:3]))
    for name in ZIP_FILES:
        checks.check(f"README.txt names {name}",
                     re.search(r"(?<![\w.-])" + re.escape(name) + r"(?![\w-])", text) is not None)

    # What the program prints for a missing font, in a run of one font and
    # in an option run.
    empty = pathlib.Path(tempfile.mkdtemp(prefix="gaspall-readme-"))
    try:
        env = dict(os.environ)
        env.setdefault("WINEDEBUG", "-all")
        plain = subprocess.run(["wine", args.tool, "missing.ttf"], cwd=empty, env=env,
                               capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
        option = subprocess.run(["wine", args.tool, "--", "missing.ttf"], cwd=empty, env=env,
                                capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
    finally:
        shutil.rmtree(empty, ignore_errors=True)
    report = plain.stdout.decode().replace("\r", "").splitlines()
    line = option.stdout.decode().replace("\r", "").splitlines()
    match = re.fullmatch(r"Exception EInOutError in module gaspall\.exe at ([0-9A-F]{8})\.",
                         report[0] if report else "")
    if not checks.check("gaspall missing.ttf fails with a report", match is not None
                        and report[1:] == ["File not found."], repr(report)):
        return
    location = match.group(1)
    examples = [text_line.strip() for text_line in text.split("\n")]
    checks.check(f"README.txt's example report is the program's (at {location})",
                 report[0] in examples and "File not found." in examples,
                 f"README.txt has {[x for x in examples if x.startswith('Exception')]}")
    checks.check(f"README.txt's example option-run line is the program's",
                 len(line) == 1 and line[0] in examples,
                 f"{line!r}; README.txt has "
                 f"{[x for x in examples if x.startswith('missing.ttf: failed')]}")
    searches = re.findall(r"findstr /b ([0-9A-F]+) ", text)
    checks.check("README.txt's search is for the location without its last digit",
                 searches == [location[:-1]], repr(searches))
    table = pathlib.Path(args.lines or pathlib.Path(args.tool).parent / "gaspall-lines.txt")
    rows = re.findall(r"^\s+([0-9A-F]{8}) ([0-9A-F]{8}) (\S+:\d+ .+)$", text, re.M)
    table_lines = set(table.read_text(encoding="utf-8").replace("\r", "").split("\n"))
    checks.check("README.txt's example of the line table: a line of gaspall-lines.txt "
                 "whose range holds the location",
                 len(rows) == 1 and " ".join(rows[0]) in table_lines
                 and int(rows[0][0], 16) <= int(location, 16) <= int(rows[0][1], 16),
                 f"{rows!r}; the table has "
                 f"{[x for x in table_lines if x.startswith(location[:-1])]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, type=os.path.abspath)
    parser.add_argument("--launcher", required=True, type=os.path.abspath)
    parser.add_argument("--readme", default=str(README))
    parser.add_argument("--lines")
    parser.add_argument("--document", action="append", default=[],
                        help="another document whose indented blocks count too")
    parser.add_argument("--font",
                        default="/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf")
    args = parser.parse_args()

    checks = Checks()
    readme = shipped(args.readme)
    readme_checks(checks, args, readme)
    blocks = indented_blocks(readme.decode("utf-8").replace("\r\n", "\n"))
    for document in args.document:
        blocks += indented_blocks(pathlib.Path(document).read_text(encoding="utf-8"))
    recipes = {}
    for name, key in RECIPES.items():
        found = [block for block in blocks if key in block]
        if checks.check(f"the documents have one cmd block for {name}", len(found) == 1,
                        f"{len(found)} blocks hold {key!r}"):
            recipes[name] = found[0]
    if len(recipes) != len(RECIPES):
        print(f"windows recipes: {checks.passed} passed, {checks.failed} failed")
        return 1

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
        # What an option run writes: OpenType head checksums, so other bytes.
        (work / "o.ttf").write_bytes(original)
        runner.gaspall("o.ttf", work, "--")
        option_new = (work / "o.ttf").read_bytes()
        (work / "a.ttf").write_bytes(original)
        runner.gaspall("a.ttf", work, "--auto", "--")
        auto_new = (work / "a.ttf").read_bytes()
        labels = {original: "original", new: "new", option_new: "option new",
                  auto_new: "auto new", truncated: "truncated", b"notes\r\n": "notes"}
        for number in range(11):
            labels[b"gap %02X" % number] = f"gap {number:02X}"

        # Many fonts: the wildcard lines, typed at a prompt, on a folder of
        # sound fonts. Each pattern matches long names only, folders too
        # (dir.ttf, walked, holds none).
        fonts = ["good.ttf", "My Font.otf", "R&D 100% (v2).ttf", "Zürich.ttf", "coll.ttc"]
        sound = scratch / "sound"
        sound.mkdir()
        for font in fonts:
            (sound / font).write_bytes(original)
        (sound / "notes.txt").write_bytes(b"notes\r\n")
        (sound / "dir.ttf").mkdir()
        wildcard_lines = recipes["wildcards"].split("\n")
        ttf = [font for font in fonts if font.endswith(".ttf")]
        ttf_otf = [font for font in fonts if font.endswith((".ttf", ".otf"))]
        for number, (command, label, chosen) in enumerate((
                (wildcard_lines[0], "option new", ttf),
                (wildcard_lines[1], "auto new", ttf_otf))):
            folder = scratch / f"wildcards-{number}"
            shutil.copytree(sound, folder)
            status, out = runner.prompt(command, folder)
            done = sorted(line.split(": done")[0] for line in out.splitlines())
            checks.check(f"{command}: one line done for each font it names, status 0",
                         status == 0 and done == sorted(chosen)
                         and all(": done" in line for line in out.splitlines()),
                         f"status {status}, {out!r}")
            expected = ({font: label for font in chosen}
                        | {f"{font}.$00": "original" for font in chosen}
                        | {font: "original" for font in fonts if font not in chosen}
                        | {"notes.txt": "notes", "dir.ttf": "<folder>"})
            checks.check(f"{command}: those fonts rewritten, their originals as .$00",
                         state(folder, labels) == expected, str(state(folder, labels)))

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

        # Cleaning: the backups of every font under its own name go.
        cleaned = {name: label for name, label in expected_before.items()
                   if not re.match(r"(good\.ttf|My Font\.otf|Zürich\.ttf|coll\.ttc)\.\$", name)}
        for form in ("prompt", "batch file"):
            folder = scratch / f"clean-{form}"
            shutil.copytree(failed, folder)
            if form == "prompt":
                status, out = runner.prompt(recipes["clean"], folder)
            else:
                status, out = runner.batch_file(as_batch_file(recipes["clean"]), folder)
            after = state(folder, labels)
            checks.check(f"clean ({form}): the folder afterwards", after == cleaned,
                         f"status {status}, output {out!r}: "
                         f"missing {sorted(set(cleaned.items()) - set(after.items()))}, "
                         f"unexpected {sorted(set(after.items()) - set(cleaned.items()))}")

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
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"windows recipes: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
