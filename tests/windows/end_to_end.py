#!/usr/bin/env python3
"""The Windows build of gaspall run under Wine, end to end.

  end_to_end.py --tool gaspall.exe --launcher launcher.exe --holder holder.exe
                --linux-tool build/gaspall --lines gaspall-lines.txt
                --addr2line A2L --objdump OBJDUMP
                [--font face.ttf] [--corpus DIR]

Runs the Windows tool on fonts in a scratch folder and checks exit status,
standard output byte for byte, standard error, and the files afterwards; a new
font must equal what the Linux build (--linux-tool) makes of the same input.
Command lines go through launcher.exe, which hands CreateProcessW a line
exactly as written here. With --corpus it instead compares the two builds on
every .ttf, .otf and .ttc under DIR. Wine must be set up: WINEPREFIX names a
warmed prefix (scripts/test makes one). Prints one line a check and a summary
line; exits 1 when any check failed.
"""

import argparse
import contextlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
REPORT = re.compile(rb"\AException (EInOutError|EOutOfMemory) in module (.+) at ([0-9A-F]{8})\.\n"
                    rb"(.*)\r\n\Z", re.S)


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"ok   {name}" + (f": {detail}" if detail else ""))
        else:
            self.failed += 1
            print(f"FAIL {name}" + (f": {detail}" if detail else ""))
        sys.stdout.flush()
        return ok


def windows_path(path):
    """The name Wine's drive Z: gives a Linux path."""
    return "Z:" + str(path).replace("/", "\\")


def read(path):
    return pathlib.Path(path).read_bytes()


def listing(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir())


# Runs a command as uid 65534 (nobody), with no groups.
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class Runner:
    def __init__(self, args, scratch):
        self.args = args
        self.scratch = pathlib.Path(scratch)
        self.count = 0
        self.nobody = None  # (home, environment) once uid 65534's prefix is made

    def output_file(self):
        """A fresh file outside the folders under test, for a redirected stdout."""
        self.count += 1
        return self.scratch / f"stdout-{self.count}"

    def wine(self, command, cwd, env=None):
        """Runs `wine command...` with standard output in a file; returns
        (status, stdout bytes, stderr bytes)."""
        out = self.output_file()
        with open(out, "wb") as stdout:
            done = subprocess.run(["wine"] + command, cwd=cwd, stdout=stdout,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  env=env, timeout=120)
        return done.returncode, read(out), done.stderr

    def launch(self, program, line, cwd):
        """Starts `program` with exactly `line` as its command line."""
        self.count += 1
        line_file = self.scratch / f"line-{self.count}"
        line_file.write_bytes(line.encode("utf-8"))
        return self.wine([self.args.launcher, program, windows_path(line_file)], cwd)

    def restricted(self, checks, arguments, cwd):
        """Runs the tool as a user who may not write what another user made:
        as root, uid 65534 (Wine lets root write read-only files, as Linux
        does), with a Wine prefix and a copy of the tool, gaspall.exe, of
        its own under the scratch folder, made and warmed on the first call;
        otherwise the user itself. Returns (status, stdout, stderr)."""
        if os.geteuid() != 0:
            return self.wine([self.args.tool] + arguments, cwd)
        if self.nobody is None:
            # A prefix must belong to the user who runs it.
            home = self.scratch / "nobody"
            (home / "prefix").mkdir(parents=True)
            os.chmod(self.scratch, 0o755)
            shutil.copyfile(self.args.tool, home / "gaspall.exe")
            os.chmod(home / "gaspall.exe", 0o755)
            for path in (home, home / "prefix"):
                os.chown(path, 65534, 65534)
            env = dict(os.environ, HOME=str(home), WINEPREFIX=str(home / "prefix"),
                       WINEDEBUG="-all")
            # Wine's server stays (-p) only if the prefix's folder exists.
            warm = subprocess.run(AS_NOBODY + ["sh", "-c",
                                               "wineserver -p; wineboot -i; wine cmd /c exit"],
                                  env=env, cwd=home, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=300)
            checks.check("a Wine prefix for uid 65534", warm.returncode == 0)
            self.nobody = (home, env)
        home, env = self.nobody
        out = self.output_file()
        with open(out, "wb") as stdout:
            done = subprocess.run(AS_NOBODY + ["wine", str(home / "gaspall.exe")] + arguments,
                                  cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, env=env, timeout=120)
        return done.returncode, read(out), done.stderr

    def close(self):
        """Stops uid 65534's Wine server, if it was started."""
        if self.nobody is not None:
            home, env = self.nobody
            subprocess.run(AS_NOBODY + ["wineserver", "-k"], env=env, cwd=home,
                           stderr=subprocess.DEVNULL)
            self.nobody = None

    def linux_output(self, source, option_run=False):
        """What the Linux build makes of the font `source`: in the plain run,
        or in an option run (`gaspall -- f.ttf`, which writes the OpenType
        head checksums)."""
        work = pathlib.Path(tempfile.mkdtemp(dir=self.scratch, prefix="linux-"))
        shutil.copyfile(source, work / "f.ttf")
        done = subprocess.run([self.args.linux_tool] + (["--"] if option_run else []) + ["f.ttf"],
                              cwd=work, capture_output=True)
        if done.returncode != 0:
            raise RuntimeError(f"the Linux build failed on {source}: {done.stdout!r}")
        new = read(work / "f.ttf")
        shutil.rmtree(work)
        return new

    def location_line(self, location):
        """The function and source line of a report's location, by addr2line
        at the image's preferred base plus the location."""
        headers = subprocess.run([self.args.objdump, "-p", self.args.tool], capture_output=True,
                                 text=True, check=True).stdout
        base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", headers, re.M).group(1), 16)
        found = subprocess.run([self.args.addr2line, "-f", "-C", "-e", self.args.tool,
                                hex(base + int(location, 16))], capture_output=True, text=True,
                               check=True).stdout.split("\n")
        return found[0], found[1]


def table_line(table, location):
    """The line table's row for a report's location, found as the table's
    header and docs/windows.md say: the rows that begin with the location
    but its last digit, and of them the one whose range holds it. Returns
    (file:line, function), or None."""
    found = None
    for row in pathlib.Path(table).read_bytes().decode("utf-8").split("\r\n"):
        if not row.startswith(location[:7]):
            continue
        first, last, place, function = row.split(" ", 3)
        if int(first, 16) <= int(location, 16) <= int(last, 16):
            if found is not None:
                return None  # two rows for one offset
            found = (place, function)
    return found


def check_location(checks, runner, name, stdout, source, call):
    """Checks that the location in the report `stdout` is, by addr2line, a
    line of `source` (under src/) whose GASPALL_TRY checks a call of `call`,
    and that the line table names the same function and line."""
    match = REPORT.match(stdout)
    if not checks.check(f"{name}: a report with a location", bool(match), repr(stdout)):
        return
    location = match.group(3).decode()
    function, line = runner.location_line(location)
    path, _, number = line.partition(":")
    number = number.split(" ")[0]
    # The build names source files from the source folder (./src/...).
    path = SOURCE_ROOT / path
    text = ""
    if str(path).endswith("src/" + source) and path.exists() and number.isdigit():
        text = path.read_text().split("\n")[int(number) - 1]
    checks.check(f"{name}: location", f"GASPALL_TRY({call}(" in text,
                 f"{location} is {function} at {line}: {text.strip()!r}")
    row = table_line(runner.args.lines, location)
    checks.check(f"{name}: the line table's row is addr2line's function and line",
                 row == (line.split(" (discriminator")[0], function),
                 f"{location}: table {row}, addr2line {function} at {line}")


def report_of(stdout, module, message):
    """True when `stdout` is exactly the two-line report of an EInOutError."""
    match = REPORT.match(stdout)
    return bool(match) and match.group(1) == b"EInOutError" and \
        match.group(2) == module.encode() and match.group(4) == message.encode() + b"."


def temporary_names(folder):
    return [n for n in listing(folder) if n.startswith(".gaspall-")]


# ---------------------------------------------------------------------------

def worked_example(checks, runner):
    """A report on Windows: the program copied as fix.exe, the font missing."""
    folder = runner.scratch / "worked"
    folder.mkdir()
    shutil.copyfile(runner.args.tool, folder / "fix.exe")
    status, out, err = runner.wine(["fix.exe", "face.ttf"], folder)
    match = REPORT.match(out)
    exact = bool(match) and out == (b"Exception EInOutError in module fix.exe at " +
                                    match.group(3) + b".\nFile not found.\r\n")
    checks.check("worked example: report", status == 1 and exact and err == b"",
                 f"status {status}, stdout {out!r}, stderr {err!r}")
    checks.check("worked example: nothing made", listing(folder) == ["fix.exe"],
                 str(listing(folder)))
    # The line of run.cc that checks the look at the font.
    check_location(checks, runner, "worked example", out, "driver/run.cc", "LookAtFont")
    # A longer name than 63 characters is reported cut to its first 63.
    long_name = "a-rather-long-name-for-a-font-tool-that-goes-past-sixty-three-chars.exe"
    shutil.copyfile(runner.args.tool, folder / long_name)
    status, out, err = runner.wine([long_name, "face.ttf"], folder)
    checks.check("long executable name: cut to 63 characters",
                 status == 1 and report_of(out, long_name[:63], "File not found") and err == b"",
                 f"{len(long_name)} characters: stdout {out!r}")


def backups(checks, runner, original, new):
    """Two runs on one font by its Z: path: .$00 holds the original, .$01 the
    first run's font, and the font is the Linux build's output each time."""
    folder = runner.scratch / "backups"
    folder.mkdir()
    shutil.copyfile(original, folder / "face.ttf")
    font = windows_path(folder / "face.ttf")
    status, out, err = runner.wine([runner.args.tool, font], folder)
    checks.check("backups: first run silent", (status, out, err) == (0, b"", b""),
                 f"status {status}, stdout {out!r}, stderr {err!r}")
    checks.check("backups: face.ttf.$00 is the original",
                 read(folder / "face.ttf.$00") == read(original))
    checks.check("backups: the new font equals the Linux build's", read(folder / "face.ttf") == new)
    status, out, err = runner.wine([runner.args.tool, font], folder)
    checks.check("backups: second run silent", (status, out, err) == (0, b"", b""),
                 f"status {status}, stdout {out!r}, stderr {err!r}")
    checks.check("backups: face.ttf.$01 is the first run's font",
                 read(folder / "face.ttf.$01") == new)
    again = runner.linux_output(folder / "face.ttf.$01")
    checks.check("backups: the second font equals the Linux build's",
                 read(folder / "face.ttf") == again)
    checks.check("backups: names in the folder",
                 listing(folder) == ["face.ttf", "face.ttf.$00", "face.ttf.$01"],
                 str(listing(folder)))


# Where a failed line says the check that failed is: eight hex digits of
# the build's own, which differ between the Windows and the Linux build.
LINE_LOCATION = re.compile(rb" \(at [0-9A-F]{8}\)")


def option_run(checks, runner, original):
    """An option run under Wine prints the same lines and leaves the same
    files as the Linux build's, a failed font in the middle included, but
    for each build's locations; and --check writes nothing."""
    damaged = read(original)[:40]
    results = {}
    for side in ("windows", "linux"):
        folder = runner.scratch / f"options-{side}"
        folder.mkdir()
        shutil.copyfile(original, folder / "a.ttf")
        (folder / "bad.ttf").write_bytes(damaged)
        shutil.copyfile(original, folder / "c.ttf")
        arguments = ["--symmetric", "a.ttf", "bad.ttf", "missing.ttf", "c.ttf"]
        if side == "windows":
            status, out, err = runner.wine([runner.args.tool] + arguments, folder)
        else:
            done = subprocess.run([runner.args.linux_tool] + arguments, cwd=folder,
                                  capture_output=True)
            status, out, err = done.returncode, done.stdout, done.stderr
        files = {name: read(folder / name) for name in listing(folder)}
        results[side] = (status, LINE_LOCATION.sub(b" (at XXXXXXXX)", out), err, files)
    checks.check("option run: the lines, status and files of the Linux build",
                 results["windows"] == results["linux"],
                 f"windows {results['windows'][:3]}, linux {results['linux'][:3]}")
    checks.check("option run: a failed font does not end the run",
                 results["windows"][1] == b"a.ttf: done\nbad.ttf: failed: Read beyond end of file. "
                 b"The table directory runs past the end. The font is unchanged. (at XXXXXXXX)\n"
                 b"missing.ttf: failed: File not found. (at XXXXXXXX)\nc.ttf: done\n",
                 repr(results["windows"][1]))
    folder = runner.scratch / "options-windows"
    before = {name: read(folder / name) for name in listing(folder)}
    status, out, err = runner.wine([runner.args.tool, "--check", "--symmetric", "a.ttf"], folder)
    checks.check("option run: --check finds the rewritten font ok and writes nothing",
                 (status, out, err) == (0, b"a.ttf: ok\n", b"")
                 and {name: read(folder / name) for name in listing(folder)} == before,
                 f"status {status}, stdout {out!r}")


def held_open(checks, runner, original):
    """Another Wine process holds the font open for writing, sharing nothing."""
    folder = runner.scratch / "held"
    folder.mkdir()
    shutil.copyfile(original, folder / "face.ttf")
    holder = subprocess.Popen(["wine", runner.args.holder, "face.ttf"], cwd=folder,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        held = holder.stdout.readline().strip() == b"held"
        checks.check("held open: holder has the font", held)
        status, out, err = runner.wine([runner.args.tool, "face.ttf"], folder)
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    checks.check("held open: I/O error 32", status == 1 and
                 report_of(out, "gaspall.exe", "I/O error 32") and err == b"",
                 f"status {status}, stdout {out!r}")
    check_location(checks, runner, "held open", out, "driver/run.cc", "LookAtFont")
    checks.check("held open: nothing changed", listing(folder) == ["face.ttf"] and
                 read(folder / "face.ttf") == read(original), str(listing(folder)))


def give_away(folder, font, mode):
    """Makes `folder` and its `font` uid 65534's when root runs the tests
    (runner.restricted runs the tool as that user), the font with `mode`."""
    os.chmod(font, mode)
    if os.geteuid() == 0:
        for path in (folder, font):
            os.chown(path, 65534, 65534)
        os.chmod(folder, 0o755)


def read_only(checks, runner, original):
    """A read-only font, run by a user who may not write it (as root: uid
    65534 with a Wine prefix of its own): moved to its backup name, then
    refused, as on Linux."""
    folder = runner.scratch / "read-only"
    folder.mkdir()
    shutil.copyfile(original, folder / "face.ttf")
    give_away(folder, folder / "face.ttf", 0o444)
    status, out, err = runner.restricted(checks, ["face.ttf"], folder)
    checks.check("read-only: File access denied", status == 1 and
                 report_of(out, "gaspall.exe", "File access denied") and err == b"",
                 f"status {status}, stdout {out!r}, stderr {err!r}")
    # The line of run.cc that opens the moved font for writing.
    check_location(checks, runner, "read-only", out, "driver/run.cc", "OpenForWriting")
    checks.check("read-only: the original under its backup name only",
                 listing(folder) == ["face.ttf.$00"] and
                 read(folder / "face.ttf.$00") == read(original),
                 str(listing(folder)))


@contextlib.contextmanager
def held_by_holder(runner, folder, name):
    """holder.exe holds `name` in `folder` open for writing, sharing it with
    no one, until the block ends."""
    holder = subprocess.Popen(["wine", runner.args.holder, name], cwd=folder,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        if holder.stdout.readline().strip() != b"held":
            raise RuntimeError(f"holder.exe could not hold {folder / name}")
        yield
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)


# A font path of 257 units as given (the tool takes 256 at most): a folder's
# name repeated before the font's.
OVERLONG = ".\\" * 125 + "fff.ttf"

# The Windows codes a user meets, each provoked for real, and the plain words
# an option run's line adds to its message.
PLAIN_WORDS = [
    # (what, the font as given, the file made in its folder (or none), how
    #  it is run: "held" (holder.exe has it), "restricted" (read-only, run by
    #  a user who may not write it) or None, the code, MESSAGE, HINT, PLACE)
    ("a missing folder", "nofolder\\face.ttf", None, None,
     3, "Invalid filename", "the folder does not exist", ""),
    ("a read-only font", "face.ttf", "face.ttf", "restricted",
     5, "File access denied", "read-only, or no right to change its folder",
     " The font is unchanged."),
    ("a font held open by another program", "face.ttf", "face.ttf", "held",
     32, "I/O error 32", "the file is open in another program", ""),
    ("a name with a character Windows refuses", "a|b.ttf", None, None,
     123, "I/O error 123", "a name Windows does not accept, such as a wildcard", ""),
    ("a path over the tool's limit", OVERLONG, "fff.ttf", None,
     206, "I/O error 206", "the path is too long", " The font is unchanged."),
]


def plain_words(checks, runner, original):
    """Each code of PLAIN_WORDS in an option run: its text line is
    NAME: failed: MESSAGE. (HINT)[ PLACE] (at LOCATION) and its JSON object
    gives the code, the message unchanged and the hint; the plain run's
    report is the message alone. Each run gets a folder of its own."""
    for what, given, made, how, code, message, hint, place in PLAIN_WORDS:
        results = {}
        for run, arguments in [("text", ["--symmetric", "--", given]),
                               ("json", ["--json", "--symmetric", "--", given]),
                               ("plain", [given])]:
            folder = runner.scratch / f"plain-words-{runner.count}"
            runner.count += 1
            folder.mkdir()
            if made is not None:
                shutil.copyfile(original, folder / made)
            if how == "restricted":
                give_away(folder, folder / made, 0o444)
                results[run] = runner.restricted(checks, arguments, folder)
            elif how == "held":
                with held_by_holder(runner, folder, made):
                    results[run] = runner.wine([runner.args.tool] + arguments, folder)
            else:
                results[run] = runner.wine([runner.args.tool] + arguments, folder)

        status, out, err = results["json"]
        lines = out.splitlines()
        failure = (json.loads(lines[0]).get("failure") or {}) if len(lines) == 1 else {}
        checks.check(f"plain words: {what}: JSON gives code {code}, its message and the hint",
                     status == 1 and err == b"" and
                     [failure.get(k) for k in ("code", "message", "hint")] ==
                     [code, message + ".", hint],
                     f"status {status}, stdout {out!r}")
        status, out, err = results["text"]
        line = f"{given}: failed: {message}. ({hint}){place} (at ".encode()
        location = failure.get("location", "").encode()
        checks.check(f"plain words: {what}: the text line", status == 1 and err == b"" and
                     out == line + location + b")\n",
                     f"status {status}, stdout {out!r}, expected {line + location + b')'!r}")
        status, out, err = results["plain"]
        checks.check(f"plain words: {what}: the plain run's report without them",
                     status == 1 and report_of(out, "gaspall.exe", message) and err == b"",
                     f"status {status}, stdout {out!r}")


def command_lines(checks, runner, original, new):
    """Lines handed to CreateProcessW exactly, split by the tool's own rules."""
    tool = str(runner.args.tool)
    option_new = runner.linux_output(original, option_run=True)
    drive_c = pathlib.Path(os.environ.get("WINEPREFIX", pathlib.Path.home() / ".wine")) / "drive_c"
    dropped = drive_c / "gaspall-e2e-dropped"
    # A line with one font is the plain run, silent on success; with several
    # it is an option run, one line each on standard output.
    cases = [
        # (name, program, line, folder, fonts made, the fonts rewritten, standard output
        #  or the report's message)
        ("empty quotes before the path", tool, 'gaspall.exe "" face.ttf',
         None, ["face.ttf"], ["face.ttf"], b""),
        ("quotes inside an argument", tool, 'gaspall.exe fa"ce .t"tf',
         None, ["face .ttf"], ["face .ttf"], b""),
        ("a backslash before a quote is no escape", tool, 'gaspall.exe "sub dir\\"face.ttf',
         None, ["sub dir/face.ttf"], ["sub dir/face.ttf"], b""),
        ("tabs, pairs of quotes, two fonts: one line each", tool,
         'gaspall.exe\t""\t"" face.ttf  later.ttf', None, ["face.ttf", "later.ttf"],
         ["face.ttf", "later.ttf"], b"face.ttf: done\nlater.ttf: done\n"),
        ("drag and drop", "C:\\gaspall-e2e-dropped\\gaspall.exe",
         '"C:\\gaspall-e2e-dropped\\gaspall.exe" "C:\\gaspall-e2e-dropped\\face.ttf"',
         dropped, ["face.ttf"], ["face.ttf"], b""),
        ("several files dropped: one line each", "C:\\gaspall-e2e-dropped\\gaspall.exe",
         '"C:\\gaspall-e2e-dropped\\gaspall.exe" "C:\\gaspall-e2e-dropped\\a.ttf" '
         '"C:\\gaspall-e2e-dropped\\b.ttf"', dropped, ["a.ttf", "b.ttf", "c.ttf"],
         ["a.ttf", "b.ttf"],
         b"C:\\gaspall-e2e-dropped\\a.ttf: done\nC:\\gaspall-e2e-dropped\\b.ttf: done\n"),
        ("no argument", tool, "gaspall.exe", None, ["face.ttf"], [], "Invalid filename"),
        ("only empty quotes", tool, 'gaspall.exe "" ""', None, ["face.ttf"], [],
         "Invalid filename"),
    ]
    for number, (name, program, line, folder, fonts, targets, expected) in enumerate(cases):
        if folder is None:
            folder = runner.scratch / f"command-line-{number}"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        if program.startswith("C:\\"):
            shutil.copyfile(tool, folder / "gaspall.exe")
        for font in fonts:
            (folder / font).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(original, folder / font)
        status, out, err = runner.launch(program, line, folder)
        # Several fonts make an option run: OpenType checksums, and the
        # count of its lines on standard error.
        several = len(targets) > 1
        summary = (f"{len(targets)} fonts: {len(targets)} done, 0 ok, 0 kept, 0 would change, "
                   "0 failed, 0 skipped\n".encode() if several else b"")
        if isinstance(expected, bytes):
            ok = (status, out, err) == (0, expected, summary)
        else:
            ok = status == 1 and report_of(out, "gaspall.exe", expected) and err == b""
        checks.check(f"command line: {name}: status and output", ok,
                     f"{line!r}: status {status}, stdout {out!r}, stderr {err!r}")
        fine = True
        for font in fonts:
            path = folder / font
            if font in targets:
                fine &= (read(path) == (option_new if several else new)
                         and read(str(path) + ".$00") == read(original))
            else:
                fine &= read(path) == read(original) and not os.path.exists(str(path) + ".$00")
        checks.check(f"command line: {name}: files", fine,
                     f"rewritten {', '.join(targets)}" if targets else "nothing rewritten")
        if folder == dropped:
            shutil.rmtree(folder)


def name_limits(checks, runner, original):
    """Names at 259 and 260 UTF-16 units: the tool refuses the longer before
    anything is moved, though Wine itself has no such limit."""

    def folder_of(length):
        """A new folder whose Windows path (Z:...) has exactly `length` units."""
        base = runner.scratch / "names" / f"{length}-{runner.count}"
        runner.count += 1
        path = str(base)
        while len(windows_path(path)) + 1 + 100 < length:
            path += "/" + "d" * 99
        path += "/" + "d" * (length - len(windows_path(path)) - 1)
        assert len(windows_path(path)) == length
        os.makedirs(path)
        return pathlib.Path(path)

    cases = [
        # (name, folder length, font name, how the font is named, refused)
        ("backup name of 259", 255 - 31, "n" * 30, "full", False),
        ("backup name of 260", 256 - 31, "n" * 30, "full", True),
        ("temporary name of 259", 259 - 22, "f.ttf", "full", False),
        ("temporary name of 260", 260 - 22, "f.ttf", "full", True),
        ("font path of 256 as given", 60, "ff.ttf", "dots", False),
        ("font path of 257 as given", 60, "fff.ttf", "dots", True),
    ]
    for name, length, font_name, how, refused in cases:
        folder = folder_of(length)
        font = folder / font_name
        shutil.copyfile(original, font)
        given = windows_path(font) if how == "full" else ".\\" * 125 + font_name
        status, out, err = runner.launch(runner.args.tool, f"gaspall.exe {given}", folder)
        if refused:
            ok = status == 1 and report_of(out, "gaspall.exe", "I/O error 206") and \
                listing(folder) == [font_name] and read(font) == read(original)
        else:
            ok = status == 0 and out == b"" and listing(folder) == [font_name, font_name + ".$00"]
        longest = max(len(windows_path(font)) + 4, len(windows_path(folder)) + 22)
        checks.check(f"names: {name}", ok and err == b"",
                     f"given {len(given)} units, longest name {longest}: "
                     f"status {status}, stdout {out!r}")
        if refused:
            check_location(checks, runner, f"names: {name}", out, "driver/backup.cc",
                           "CheckNameLimits")


def corpus(checks, runner, root):
    """Every font under `root`, copied to one short name: the Windows build's
    new font and backup are byte for byte the Linux build's."""
    fonts = sorted(p for p in pathlib.Path(root).rglob("*")
                   if p.is_file() and p.suffix.lower() in (".ttf", ".otf", ".ttc"))
    same = 0
    for source in fonts:
        results = []
        for side in ("linux", "windows"):
            folder = runner.scratch / side
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            shutil.copyfile(source, folder / "f.ttf")
            if side == "linux":
                done = subprocess.run([runner.args.linux_tool, "f.ttf"], cwd=folder,
                                      capture_output=True)
                status, out = done.returncode, done.stdout
            else:
                status, out, err = runner.wine([runner.args.tool, "f.ttf"], folder)
                if status != 0 and not out and listing(folder) == ["f.ttf"]:
                    # The program never fails without its report, so a silent
                    # status with the font untouched is Wine's own failure to
                    # run it (seen once under load): tried once more, and
                    # shown with what Wine said if it fails again.
                    first = err
                    status, out, err = runner.wine([runner.args.tool, "f.ttf"], folder)
                    if status != 0 and not out:
                        print(f"corpus: {source}: Wine said {first[-300:]!r}, then {err[-300:]!r}")
            # The message line, without the module and location.
            message = out.split(b"\n", 1)[-1]
            files = {name: read(folder / name) for name in listing(folder)}
            results.append((status, message, files))
        if results[0] == results[1]:
            same += 1
        else:
            checks.check(f"corpus: {source}", False,
                         f"Linux {results[0][:2]} {sorted(results[0][2])}, "
                         f"Windows {results[1][:2]} {sorted(results[1][2])}")
    checks.check("corpus: the Windows and Linux builds agree", bool(fonts) and same == len(fonts),
                 f"{same} of {len(fonts)} fonts byte-identical (new font and backup)")
    return f"{same} of {len(fonts)} fonts agree"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, type=os.path.abspath)
    parser.add_argument("--launcher", required=True, type=os.path.abspath)
    parser.add_argument("--holder", required=True, type=os.path.abspath)
    parser.add_argument("--linux-tool", required=True, type=os.path.abspath)
    parser.add_argument("--lines", required=True, type=os.path.abspath,
                        help="the line table made with the tool (gaspall-lines.txt)")
    parser.add_argument("--font", default="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
    parser.add_argument("--addr2line", default="x86_64-w64-mingw32-addr2line")
    parser.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    parser.add_argument("--corpus", help="compare the builds on every font under this folder")
    args = parser.parse_args()

    os.environ.setdefault("WINEDEBUG", "-all")
    checks = Checks()
    scratch = tempfile.mkdtemp(prefix="gaspall-e2e-")
    runner = Runner(args, scratch)
    try:
        if args.corpus:
            label = "windows corpus: " + corpus(checks, runner, args.corpus)
        else:
            new = runner.linux_output(args.font)
            worked_example(checks, runner)
            backups(checks, runner, args.font, new)
            option_run(checks, runner, args.font)
            held_open(checks, runner, args.font)
            read_only(checks, runner, args.font)
            plain_words(checks, runner, args.font)
            runner.close()  # the last runs as uid 65534
            command_lines(checks, runner, args.font, new)
            name_limits(checks, runner, args.font)
            label = "windows end to end"
    finally:
        runner.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{label}: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
