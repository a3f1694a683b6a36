#!/usr/bin/env python3
"""The ZIP's gaspall-drop.bat and gaspall-restore.bat, run by Wine's cmd.

  batch_files_test.py --tool gaspall.exe --launcher launcher.exe
                      [--linux-tool build/gaspall] [--font face.ttf ...]

Both files are taken from packaging/windows/ with CR LF line ends, as the
ZIP ships them, and put beside a copy of gaspall.exe in a folder of Wine's
drive C:. Each case starts cmd as Explorer starts a batch file that fonts or
folders were dropped on:

  C:\\windows\\system32\\cmd.exe /c ""C:\\...\\gaspall-drop.bat" C:\\x\\a&b.ttf "C:\\x\\b c.ttf""

with only the names that hold a space in quotes, handed to CreateProcessW
exactly (launcher.exe). Windows' cmd gives a batch file that line as the
variable cmdcmdline; Wine's cmd (8.0) has no such variable, so the test
sets it in cmd's environment, where Windows' cmd would read it too. Other
cases type the batch file at a prompt, without that variable.

The drop batch: each font's line and exit status as gaspall gives them, the
fonts rewritten byte for byte as the Linux build's --auto option run
rewrites them (--linux-tool; else as the Windows tool's own option run), the
wait for a key. The restore batch: on folders where fonts are only under
backup names (several numbers, a folder with a backup's name, a name that
is no backup), the highest backup of each such font renamed back, a line
for each, the count, and nothing else touched. Wine 8's cmd expands a % or
! again inside a variable's value, which Windows' cmd does not: the dropped
names here therefore hold neither (the fonts inside dropped folders do).
Prints one line a check and a summary line; exits 1 when any check failed.
"""

import argparse
import os
import pathlib
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

from end_to_end import Checks  # one tally of checks for the Windows tests

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGING = SOURCE_ROOT / "packaging" / "windows"
CMD = "C:\\windows\\system32\\cmd.exe"
PAUSE = "Press any key"


def shipped(name):
    """A file of packaging/windows/ with CR LF line ends, as in the ZIP."""
    data = (PACKAGING / name).read_bytes()
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def explorer_line(batch, names):
    """cmd's command line when Explorer starts `batch` with `names` dropped."""
    quoted = [f'"{name}"' if " " in name else name for name in names]
    return f'{CMD} /c ""{batch}"' + "".join(" " + name for name in quoted) + '"'


class Wine:
    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.count = 0
        prefix = pathlib.Path(os.environ.get("WINEPREFIX", pathlib.Path.home() / ".wine"))
        # A folder of drive C:, as a designer's folders are: C:\gaspall-batch-N.
        self.root_name = f"gaspall-batch-{os.getpid()}"
        self.root = prefix / "drive_c" / self.root_name
        shutil.rmtree(self.root, ignore_errors=True)
        self.root.mkdir()
        self.tools = self.root / "tools"
        self.tools.mkdir()
        shutil.copyfile(args.tool, self.tools / "gaspall.exe")
        for name in ("gaspall-drop.bat", "gaspall-restore.bat"):
            (self.tools / name).write_bytes(shipped(name))

    def windows(self, path):
        """The C: name of a path under the test's folder of drive C:."""
        relative = pathlib.Path(path).relative_to(self.root)
        return "C:\\" + self.root_name + "".join("\\" + part for part in relative.parts)

    def start(self, line, cwd, cmdcmdline=None):
        """cmd.exe started with `line`, exactly; the variable cmdcmdline set
        to it when `cmdcmdline` is true."""
        self.count += 1
        line_file = self.scratch / f"line-{self.count}"
        line_file.write_bytes(line.encode("utf-8"))
        env = dict(os.environ)
        env.setdefault("WINEDEBUG", "-all")
        env.pop("CMDCMDLINE", None)
        if cmdcmdline:
            env["CMDCMDLINE"] = line
        line_name = "Z:" + str(line_file).replace("/", "\\")
        return subprocess.Popen(["wine", self.args.launcher, CMD, line_name],
                                cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def run(self, line, cwd, cmdcmdline=True, keys=b"\r\n"):
        """(status, stdout, stderr) of a whole run, `keys` on standard input."""
        process = self.start(line, cwd, cmdcmdline)
        out, err = process.communicate(keys, timeout=300)
        return (process.returncode, out.decode("utf-8", "replace").replace("\r", ""),
                err.decode("utf-8", "replace").replace("\r", ""))


def ascii_form(text):
    """`text` with each run of letters beyond ASCII (or of what stands for
    them when a code page lacks them) as one ?."""
    return re.sub(r"[^\x00-\x7f?]+|\?+", "?", text)


def contents(folder):
    """Every entry under `folder`: relative name -> bytes, or None for a folder."""
    result = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        result[str(path.relative_to(folder))] = None if path.is_dir() else path.read_bytes()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, type=os.path.abspath)
    parser.add_argument("--launcher", required=True, type=os.path.abspath)
    parser.add_argument("--linux-tool", type=os.path.abspath)
    parser.add_argument("--font", action="append", default=None,
                        help="an instructed and an uninstructed TrueType font")
    args = parser.parse_args()
    fonts = args.font or ["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                          "/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf"]
    checks = Checks()
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="gaspall-batch-"))
    wine = Wine(args, scratch)
    try:
        originals = [pathlib.Path(font).read_bytes() for font in fonts]
        # What --auto -- makes of each original, and the word its line ends
        # with: the Linux build's option run, or the Windows build's own.
        rewritten = {}
        for index, original in enumerate(originals):
            work = scratch / f"reference-{index}"
            work.mkdir()
            (work / "f.ttf").write_bytes(original)
            if args.linux_tool:
                done = subprocess.run([args.linux_tool, "--auto", "--", "f.ttf"], cwd=work,
                                      capture_output=True, timeout=120)
            else:
                done = subprocess.run(["wine", args.tool, "--auto", "--", "f.ttf"], cwd=work,
                                      capture_output=True, timeout=120,
                                      env=dict(os.environ, WINEDEBUG="-all"))
            line = done.stdout.decode().replace("\r", "").strip()
            checks.check(f"reference run {index}: done", done.returncode == 0
                         and line.startswith("f.ttf: done"), line)
            rewritten[original] = ((work / "f.ttf").read_bytes(), line[len("f.ttf: "):])

        drop = wine.windows(wine.tools / "gaspall-drop.bat")
        restore = wine.windows(wine.tools / "gaspall-restore.bat")

        # The drop batch. Each case: the names dropped (a trailing / makes a
        # folder, which holds the fonts listed after it), and whether cmd
        # knows its own line (started by Explorer) or the names are typed.
        drop_cases = [
            ("spaces, & without a space, several", True,
             ["a&b.ttf", "My Font.ttf", "R&D (v2).ttf", "c,d;e=f.ttf"]),
            ("one name with & and no space", True, ["x&y.ttf"]),
            ("a folder with & and a space, fonts and a subfolder", True,
             ["Fonts & Co/", "Fonts & Co/a.ttf", "Fonts & Co/b 100% (v2)!.ttf",
              "Fonts & Co/sub/c&d.ttf"]),
            ("a folder with & and no space, and a font after it", True,
             ["A&B/", "A&B/f.ttf", "last.ttf"]),
            ("typed at a prompt, names quoted", False, ["My Font.ttf", "plain.ttf"]),
        ]
        for index, (label, by_explorer, entries) in enumerate(drop_cases):
            case = wine.root / f"drop-{index}"
            shutil.rmtree(case, ignore_errors=True)
            case.mkdir()
            dropped, expected_files, expected_lines = [], {}, []
            for number, entry in enumerate(entries):
                if entry.endswith("/"):
                    (case / entry).mkdir(parents=True)
                    dropped.append(wine.windows(case / entry.rstrip("/")))
                    continue
                original = originals[number % len(originals)]
                (case / entry).parent.mkdir(parents=True, exist_ok=True)
                (case / entry).write_bytes(original)
                new, word = rewritten[original]
                expected_files[entry] = new
                expected_files[entry + ".$00"] = original
                expected_lines.append(f"{wine.windows(case / entry)}: {word}")
                if "/" not in entry:
                    dropped.append(wine.windows(case / entry))
            for folder in {str(pathlib.Path(e).parent) for e in expected_files if "/" in e}:
                while folder != ".":
                    expected_files[folder] = None
                    folder = str(pathlib.Path(folder).parent)
            if by_explorer:
                line = explorer_line(drop, dropped)
            else:
                line = f"cmd /c {drop} " + " ".join(f'"{name}"' for name in dropped)
            status, out, err = wine.run(line, case, cmdcmdline=by_explorer)
            lines = out.splitlines()
            font_lines = [text for text in lines if not text.startswith(PAUSE)]
            checks.check(f"drop, {label}: a line for each font, in order, as gaspall gives it",
                         font_lines == expected_lines, repr(out))
            checks.check(f"drop, {label}: then the wait for a key, status 0",
                         lines and lines[-1].startswith(PAUSE) and status == 0,
                         f"status {status}, {out!r}")
            summary = f"{len(expected_lines)} fonts: {len(expected_lines)} done"
            checks.check(f"drop, {label}: nothing but gaspall's count on standard error",
                         err.strip() == "" if len(expected_lines) == 1
                         else err.startswith(summary) and len(err.splitlines()) == 1, repr(err))
            after = contents(case)
            checks.check(f"drop, {label}: each font rewritten as --auto, its original .$00",
                         after == expected_files,
                         f"{sorted(after)} against {sorted(expected_files)}")

        # A font that fails: its line, and gaspall's status through the batch.
        case = wine.root / "drop-failing"
        case.mkdir()
        (case / "good.ttf").write_bytes(originals[0])
        (case / "short.ttf").write_bytes(originals[0][:2])
        status, out, err = wine.run(
            explorer_line(drop, [wine.windows(case / "good.ttf"), wine.windows(case / "short.ttf"),
                                 wine.windows(case / "gone&.ttf")]), case)
        short = wine.windows(case / "short.ttf")
        gone = wine.windows(case / "gone&.ttf")
        checks.check("drop, a damaged and a missing font: their failed lines, status 1",
                     status == 1
                     and any(text.startswith(f"{short}: failed: Read beyond end of file.")
                             for text in out.splitlines())
                     and any(text.startswith(f"{gone}: failed: File not found.")
                             for text in out.splitlines()),
                     f"status {status}, {out!r}")

        # Double-clicked: no names. It says how to use it, waits, changes nothing.
        status, out, err = wine.run(explorer_line(drop, []), wine.tools)
        checks.check("drop, double-clicked: how to use it, the wait, status 0",
                     status == 0 and "Drop fonts" in out and out.splitlines()[-1].startswith(PAUSE)
                     and sorted(p.name for p in wine.tools.iterdir())
                     == ["gaspall-drop.bat", "gaspall-restore.bat", "gaspall.exe"],
                     f"status {status}, {out!r}, {err!r}")

        # The wait: the batch is still running after the fonts are done, until
        # a key comes.
        case = wine.root / "drop-wait"
        case.mkdir()
        (case / "w.ttf").write_bytes(originals[0])
        process = wine.start(explorer_line(drop, [wine.windows(case / "w.ttf")]), case,
                             cmdcmdline=True)
        seen = b""
        deadline = time.monotonic() + 120
        while PAUSE.encode() not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([process.stdout], [], [], 1)
            if ready:
                chunk = os.read(process.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
        time.sleep(2)
        waiting = process.poll() is None
        process.stdin.write(b"\r\n")
        process.stdin.close()
        try:
            status = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            status = None
        process.stdout.close()
        process.stderr.close()
        checks.check("drop: after the font's line it waits, and ends on a key",
                     PAUSE.encode() in seen and waiting and status == 0
                     and (case / "w.ttf.$00").is_file(),
                     f"waiting {waiting}, status {status}, {seen!r}")

        # The restore batch. A folder of fonts where runs failed part-way,
        # made by real plain runs of gaspall on damaged fonts, and backups of
        # several numbers.
        original, truncated = originals[1], originals[1][:2]
        new_plain = None

        def failed_folder(folder):
            nonlocal new_plain
            folder.mkdir(parents=True)
            for name in ("good.ttf", "R&D 100% (v2)!.ttf", "short.otf", "Ünï 日本.ttc"):
                (folder / name).write_bytes(original if name == "good.ttf" else truncated)
                subprocess.run(["wine", args.tool, name], cwd=folder, capture_output=True,
                               timeout=120, env=dict(os.environ, WINEDEBUG="-all"))
            new_plain = (folder / "good.ttf").read_bytes()
            # Backups up to .$0B, the highest the newest; and one whose .$01
            # is a folder, so that its .$00 is the highest file.
            for number in range(12):
                (folder / f"gap.ttf.${number:02X}").write_bytes(b"gap %02X" % number)
            (folder / "tens.otf.$0F").write_bytes(b"tens 0F")   # .$10 is the higher
            (folder / "tens.otf.$10").write_bytes(b"tens 10")
            (folder / "dir.otf.$00").write_bytes(b"dir 00")
            (folder / "dir.otf.$01").mkdir()
            (folder / "old.ttf.$00").mkdir()          # a folder only: nothing to restore
            (folder / "notes.txt.$00").write_bytes(b"notes")   # no font
            (folder / "odd.ttf.$zz").write_bytes(b"odd")       # no backup number
            (folder / "lone.ttf.$0").write_bytes(b"lone")      # neither
            return folder

        restore_cases = [
            # (label, folders dropped or typed (None: the current folder),
            #  by Explorer, a name that is no folder)
            ("two folders dropped, & and a space, and a name that is no folder",
             ["A&B", "c d"], True, "nothing&here"),
            ("typed at a prompt in the folder", None, False, None),
            ("started by cmd /c with no names, in the folder", None, True, None),
        ]
        for index, (label, folders, by_explorer, missing) in enumerate(restore_cases):
            case = wine.root / f"restore-{index}"
            shutil.rmtree(case, ignore_errors=True)
            case.mkdir()
            targets = ([failed_folder(case / name) for name in folders] if folders
                       else [failed_folder(case / "fonts")])
            befores = [contents(folder) for folder in targets]
            if folders:
                names = [wine.windows(folder) for folder in targets]
                if missing:
                    names.append(wine.windows(case / missing))
                cwd = case
            else:
                names = []
                cwd = targets[0]
            if by_explorer:
                line = explorer_line(restore, names)
            else:
                line = f"cmd /c {restore}"
            status, out, err = wine.run(line, cwd, cmdcmdline=by_explorer)
            expected_lines = []
            for folder, before in zip(targets, befores):
                after = contents(folder)
                expected = dict(before)
                moves = {"R&D 100% (v2)!.ttf": ".$00", "short.otf": ".$00",
                         "Ünï 日本.ttc": ".$00", "gap.ttf": ".$0B", "tens.otf": ".$10",
                         "dir.otf": ".$00"}
                for font, number in moves.items():
                    expected[font] = expected.pop(font + number)
                    expected_lines.append(f"Restored {font} from {font}{number} in "
                                          f"{wine.windows(folder)}")
                checks.check(f"restore, {label}: each font under backups only has its highest "
                             f"back, nothing else touched ({folder.name})",
                             after == expected,
                             f"missing {sorted(set(expected) - set(after))}, "
                             f"unexpected {sorted(set(after) - set(expected))}, changed "
                             f"{sorted(k for k in after if after[k] != expected.get(k))}")
                checks.check(f"restore, {label}: the font already right is left alone",
                             after.get("good.ttf") == new_plain, folder.name)
            lines = [text for text in out.splitlines() if not text.startswith(PAUSE)]
            # cmd writes to a pipe in the code page of the system, not in
            # UTF-8: letters beyond ASCII are checked in the files only.
            lines = [ascii_form(text) for text in lines]
            if missing:
                expected_lines.append(f"Not a folder: {wine.windows(case / missing)}")
            expected_lines.append(f"Fonts restored: {6 * len(targets)}")
            expected_lines = [ascii_form(text) for text in expected_lines]
            checks.check(f"restore, {label}: a line for each font, the count last",
                         sorted(lines[:-1]) == sorted(expected_lines[:-1])
                         and lines[-1:] == expected_lines[-1:], repr(out))
            checks.check(f"restore, {label}: " + ("waits for a key" if by_explorer
                                                  else "does not wait"),
                         out.splitlines()[-1].startswith(PAUSE) == by_explorer
                         and (PAUSE in out) == by_explorer, repr(out))
            checks.check(f"restore, {label}: status", status == (1 if missing else 0),
                         f"status {status}, {err!r}")
            # Once more: nothing left to restore, nothing moves.
            again = [contents(folder) for folder in targets]
            status, out, err = wine.run(line, cwd, cmdcmdline=by_explorer)
            checks.check(f"restore, {label}, again: nothing to restore, nothing moved",
                         [contents(folder) for folder in targets] == again
                         and "Fonts restored: 0" in out.splitlines(), repr(out))
    finally:
        shutil.rmtree(wine.root, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"windows batch files: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
