#!/usr/bin/env python3
"""The run acts in the font's folder, on the entry it looked at, end to end.

usage: folder_test.py GASPALL

Run as root (CI is) on folders that another user, nobody, can write. A held
run is the tool under strace with the exit of one of its calls delayed
(inject=NAME:delay_exit=...:when=N): the test waits for strace's "(DELAYED)"
line, changes the folder as nobody would, and checks that the change was
made well within the hold, or makes the run again with a longer one.

  - the folder swapped: the run held after each of its calls in turn, from
    its first open on (before that, a swap is merely a run on another path),
    nobody renames the font's folder away and puts a symbolic link to a
    folder of root's in its place. Root's folder ends exactly as it was
    (names, owners, modes, bytes), the link is untouched, and the original
    font is still in nobody's folder, under its name or a backup name. For
    the path as given, a relative path through the folder, a bare name run
    in the folder, and every backup name taken (the run deletes .$$$); the
    first also on fuse2fs;
  - a name that is a symbolic link: the link is what is moved to the backup
    name, its target keeps its bytes, inode, owner and mode, and the new font
    is a regular file at the name with the target's owner and mode;
  - an entry swapped between the look and the move (a link or a file
    replaced by another link or a file, the run held after each call in
    between): the run fails with "I/O error -116.", the swapped-in entry is
    at the name, the original entry where nobody put it, and no backup name
    or anything else is left.

The last two also run on an ext4 image mounted through fuse2fs (allow_other,
default_permissions), which has neither RENAME_NOREPLACE nor O_TMPFILE: there
the move and the move back are each a link and an unlink, and the new file
has its temporary name from the start. publish_test.py uses the held runs,
nobody's hand and the mount from here.

Skipped without root or strace, and the fuse2fs rows without fuse2fs, except
on CI (CI=true), where that fails.
Prints 'N passed, M failed' at the end.
"""

import collections
import concurrent.futures
import contextlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_injection_test as fi  # noqa: E402  (fixtures and strace log parsing)

NOBODY = 65534
ON_CI = os.environ.get("CI") == "true"
# How long a run is held after the call; a change that took more than half
# of it is made again with a longer hold.
HOLD = 1.0
LONGER_HOLD = 4.0
# Held runs at a time: they mostly wait.
HELD_AT_ONCE = 6
TEMPORARY_FOLDER = "the temporary folder"
BACKUP_RE = re.compile(r"victim\.ttf\.\$([0-9A-F]{2}|\$\$)")
TEMPORARY_RE = re.compile(r"\.gaspall-[A-Za-z0-9]{12}")
FILE_REPLACED = b"\nI/O error -116.\r\n"


class Skip(Exception):
    pass


class HoldMissed(Exception):
    """The held run did not show what it is for: no hold, a hold on another
    call, or a change that may have come after the hold."""


def require(condition, what):
    if not condition:
        raise Skip(what)


def as_nobody(args):
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + args


class Fuse2fs:
    """An ext4 image mounted through fuse2fs, which has neither O_TMPFILE
    nor RENAME_NOREPLACE, in `scratch`; unmounted on leaving."""

    def __init__(self, scratch, options="fakeroot"):
        require(os.geteuid() == 0, "needs root")
        require(shutil.which("fuse2fs") and shutil.which("mkfs.ext4"), "fuse2fs not found")
        require(os.path.exists("/dev/fuse"), "no /dev/fuse")
        self.image, self.mount = os.path.join(scratch, "ext4.img"), tempfile.mkdtemp(dir=scratch)
        self.options = options

    def __enter__(self):
        with open(self.image, "wb") as f:
            f.truncate(32 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True)
        if subprocess.run(["fuse2fs", "-o", self.options, self.image, self.mount]).returncode:
            raise Skip("fuse2fs could not mount")
        return self.mount

    def __exit__(self, *_):
        for _ in range(50):
            if subprocess.run(["umount", self.mount], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644, owner=None):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner, owner)


def make_folder(path, owner=None):
    os.mkdir(path)
    os.chmod(path, 0o755)
    if owner is not None:
        os.chown(path, owner, owner)
    return path


def clean_output(binary, original, scratch):
    """The bytes a clean run makes of `original`."""
    folder = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(folder, "face.ttf")
    write(path, original)
    proc = subprocess.run([binary, path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    if (proc.returncode, proc.stdout, proc.stderr) != (0, b"", b""):
        raise AssertionError("clean run failed: %s %r %r" % (proc.returncode, proc.stdout,
                                                             proc.stderr))
    result = read(path)
    shutil.rmtree(folder)
    return result


# ---------------------------------------------------------------- nobody

HAND = r"""
import json, os, sys
for line in sys.stdin:
    results = []
    for op, *args in json.loads(line):
        try:
            if op == "rename":
                os.rename(*args)
            elif op == "symlink":
                os.symlink(*args)
            elif op == "open":
                os.close(os.open(args[0], os.O_RDONLY))
            results.append(0)
        except OSError as error:
            results.append(error.errno)
    print(json.dumps(results), flush=True)
"""


class Nobody:
    """A process of nobody's that makes changes on request: a change takes
    a pipe's round trip, well within a hold. Each answer is the errno of
    each step, 0 where it worked."""

    def __init__(self):
        self.proc = subprocess.Popen(as_nobody([sys.executable, "-c", HAND]), cwd="/",
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lock = threading.Lock()

    def do(self, *steps):
        with self.lock:
            self.proc.stdin.write(json.dumps(steps) + "\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


# ---------------------------------------------------------------- held runs

def traced_calls(cmd, cwd, log):
    """The calls of a clean run of `cmd` under strace, each (name, number
    among the calls of that name from process start, text); and how it
    ended."""
    proc = subprocess.run(["strace", "-qq", "-o", log, "-e", "trace=all", "-e", "signal=none"]
                          + cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    return fi.numbered(fi.parse_trace(log)), (proc.returncode, proc.stdout, proc.stderr)


def hold_points(calls, starts, ends=lambda text: text.startswith("exit_group(")):
    """The calls after which a run is held: after main() starts, from the
    first call that `starts` accepts up to the one before the first that
    `ends` accepts; of a row of more than two calls of one name, only the
    first and the last."""
    begin = fi.after_marker([(name, text) for name, _, text in calls])
    points = []
    for call in calls[begin:]:
        if not points and not starts(call[2]):
            continue
        if ends(call[2]):
            break
        points.append(call)
    return [call for i, call in enumerate(points)
            if not (0 < i < len(points) - 1 and points[i - 1][0] == call[0] == points[i + 1][0])]


def check_fallbacks(place, calls):
    """On fuse2fs, the clean run must have taken both fallbacks, or the
    row there shows nothing more than the one in the temporary folder."""
    if place == TEMPORARY_FOLDER:
        return
    texts = [text for _, _, text in calls]
    moved = any("RENAME_NOREPLACE) = -1 EINVAL" in text for text in texts)
    named = any(text.startswith("openat(") and "O_CREAT" in text and TEMPORARY_RE.search(text)
                for text in texts)
    if not (moved and named):
        raise AssertionError("%s took RENAME_NOREPLACE or O_TMPFILE after all" % place)


def describe(call):
    name, number, text = call
    return "%s#%d %s" % (name, number, text[:90])


def tracee_of(strace):
    """The process strace started."""
    with open("/proc/%d/task/%d/children" % (strace.pid, strace.pid)) as f:
        return int(f.read().split()[0])


def held_run(prepare, call):
    """Runs what `prepare()` sets up (an object with cmd, cwd and act(strace))
    under strace, held after `call` while act runs. Returns the setup, the
    run's exit status, stdout and stderr, and what act returned."""
    for hold in (HOLD, LONGER_HOLD):
        setup = prepare()
        name, number, text = call
        log = os.path.join(setup.base, "held.log")
        cmd = ["strace", "-qq", "-o", log, "-e", "trace=all", "-e", "signal=none",
               "-e", "inject=%s:delay_exit=%d:when=%d" % (name, hold * 1e6, number)] + setup.cmd
        proc = subprocess.Popen(cmd, cwd=setup.cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        held_line, deadline = None, time.monotonic() + 30
        while held_line is None:
            lines = read(log).decode(errors="replace").splitlines() if os.path.exists(log) else []
            held_line = next((line for line in lines if line.endswith("(DELAYED)")), None)
            if held_line is None:
                if proc.poll() is not None or time.monotonic() > deadline:
                    proc.kill()
                    out, err = proc.communicate()
                    raise HoldMissed("no hold after %s: exit %s, %r" % (
                        describe(call), proc.returncode, (out + err)[-200:]))
                time.sleep(0.001)
        seen = time.monotonic()
        acted = setup.act(proc)
        took = time.monotonic() - seen
        # Anything strace wrote after the held call but the end of the
        # process means the run went on before the change was done.
        after = read(log).decode(errors="replace").split(held_line, 1)[1]
        went_on = any(line.strip() and not line.startswith(("+++", "---"))
                      for line in after.splitlines())
        out, err = proc.communicate(timeout=60)
        first = fi.first_argument(text)
        if held_line.split("(")[0] != name or (
                re.fullmatch(r"-?\d+|[A-Z_]+", first) and fi.first_argument(held_line) != first):
            raise HoldMissed("held at %s, not after %s" % (held_line[:90], describe(call)))
        if took < hold / 2 and not went_on:
            return setup, proc.returncode, out, err, acted
    raise HoldMissed("the change after %s took longer than the hold" % describe(call))


def run_holds(points, hold_one):
    """hold_one(call) for every call of `points`, some at a time; the
    problems of each, and a count of the outcomes."""
    with concurrent.futures.ThreadPoolExecutor(HELD_AT_ONCE) as pool:
        results = list(pool.map(hold_one, points))
    outcomes = collections.Counter("exit %s" % status for status, _ in results)
    problems = [(call, found) for call, (_, found) in zip(points, results) if found]
    return problems, outcomes


def row_verdict(title, problems, outcomes, failures):
    """The row's line; its problems, if any, added to `failures`."""
    line = "%s: %d holds (%s)" % (title, sum(outcomes.values()),
                                  ", ".join("%s: %d" % kv for kv in sorted(outcomes.items())))
    if problems:
        failures.append("%s: %d of them went wrong:" % (title, len(problems)))
        for call, found in problems[:6]:
            failures.append("    held after %s: %s" % (describe(call), "; ".join(found)))
    return line


def end_case(notes, failures):
    if failures:
        raise AssertionError("\n".join(failures + ["(rows: %s)" % "; ".join(notes)]))
    return notes


def report_problems(status, out, err):
    """What is wrong with how a run ended, which may be a success or a
    failure with the two-line report."""
    found = []
    if err:
        found.append("stderr %r" % err[:120])
    if status == 1 and not fi.REPORT_RE.fullmatch(out):
        found.append("exit 1 without the report: %r" % out[:160])
    if status == 0 and out:
        found.append("exit 0 with output %r" % out[:160])
    if status not in (0, 1):
        found.append("exit %s" % status)
    return found


# ---------------------------------------------------------------- entries

def snapshot(folder):
    """The folder itself and every entry in it: owner, group, mode, inode,
    and the bytes or the link's text."""
    entries = {".": (lambda i: (i.st_uid, i.st_gid, i.st_mode))(os.lstat(folder))}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        info = os.lstat(path)
        body = os.readlink(path) if stat.S_ISLNK(info.st_mode) else read(path)
        entries[name] = (info.st_uid, info.st_gid, info.st_mode, info.st_ino, body)
    return entries


def differences(before, after):
    found = ["%s gone" % n for n in before if n not in after]
    found += ["%s added" % n for n in after if n not in before]
    found += ["%s changed" % n for n in before if n in after and before[n] != after[n]]
    return found


# ---------------------------------------------------------------- the folder swapped

SwapRow = collections.namedtuple("SwapRow", "title cwd argument taken root_names everywhere")
SWAP_ROWS = [
    # cwd is relative to the hold's base folder; "{base}" stands for it.
    # everywhere: on fuse2fs too, not only in the temporary folder.
    SwapRow("the path as given", ".", "{base}/u/d/victim.ttf", [],
            ["victim.ttf", "victim.ttf.$00"], True),
    SwapRow("a relative path through the folder", "u", "d/victim.ttf", [],
            ["victim.ttf", "victim.ttf.$00"], False),
    SwapRow("a bare name in the folder", "u/d", "victim.ttf", [], ["victim.ttf"], False),
    SwapRow("every backup name taken", ".", "{base}/u/d/victim.ttf",
            ["victim.ttf.$%02X" % i for i in range(256)] + ["victim.ttf.$$$"],
            ["victim.ttf", "victim.ttf.$$$"], False),
]


class SwapSetup:
    """u/ and u/d/ nobody's, u/d/victim.ttf nobody's font and the names the
    row takes; rootdir/ root's (0755) with root's 0600 files, victim.ttf a
    font too, so that a run that strayed there would rewrite it."""

    def __init__(self, binary, scratch, row, fonts, nobody):
        self.base = tempfile.mkdtemp(dir=scratch)
        os.chmod(self.base, 0o755)
        self.u = make_folder(os.path.join(self.base, "u"), NOBODY)
        self.d = make_folder(os.path.join(self.u, "d"), NOBODY)
        self.away = self.d + ".away"
        write(os.path.join(self.d, "victim.ttf"), fonts["font"], 0o644, NOBODY)
        for name in row.taken:
            write(os.path.join(self.d, name), b"nobody's own " + name.encode(), 0o644, NOBODY)
        self.rootdir = make_folder(os.path.join(self.base, "rootdir"))
        for name in row.root_names:
            body = fonts["other"] if name == "victim.ttf" else b"root's own " + name.encode()
            write(os.path.join(self.rootdir, name), body, 0o600)
        self.root_before = snapshot(self.rootdir)
        self.cmd = [binary, row.argument.format(base=self.base)]
        self.cwd = os.path.join(self.base, row.cwd)
        self.nobody = nobody

    def act(self, strace):
        return self.nobody.do(["rename", self.d, self.away], ["symlink", self.rootdir, self.d])


def swap_problems(setup, row, status, out, err, fonts, expected):
    found = report_problems(status, out, err)
    found += ["root's folder: " + d for d in differences(setup.root_before,
                                                         snapshot(setup.rootdir))]
    if os.readlink(setup.d) != setup.rootdir:
        found.append("the link that replaced the folder changed")
    names = os.listdir(setup.away)
    others = [n for n in names if n != "victim.ttf" and not BACKUP_RE.fullmatch(n)]
    if others:
        found.append("other names in nobody's folder: %s" % " ".join(others))
    held = {n: read(os.path.join(setup.away, n)) for n in names if n not in others}
    if fonts["font"] not in held.values():
        found.append("the original is in nobody's folder under no name")
    if status == 0:
        path = os.path.join(setup.away, "victim.ttf")
        if held.get("victim.ttf") != expected or os.lstat(path).st_uid != NOBODY:
            found.append("exit 0 but nobody's folder does not hold nobody's new font")
    return found


def case_folder_swapped(binary, places, fonts, expected, nobody):
    """The font's folder replaced by a link to root's folder mid-run."""
    notes, failures = [], []
    for row, (place, scratch) in ((r, p) for r in SWAP_ROWS for p in places.items()
                                  if r.everywhere or p[0] == TEMPORARY_FOLDER):
        title = "%s, %s" % (row.title, place)

        def prepare(row=row, scratch=scratch):
            return SwapSetup(binary, scratch, row, fonts, nobody)

        plain = prepare()
        calls, ended = traced_calls(plain.cmd, plain.cwd, os.path.join(plain.base, "clean.log"))
        if ended != (0, b"", b""):
            raise AssertionError("%s: the clean run failed: %r" % (title, ended))
        check_fallbacks(place, calls)
        points = hold_points(calls, lambda text: text.startswith("openat("))

        def hold_one(call, row=row, prepare=prepare):
            setup, status, out, err, acted = held_run(prepare, call)
            if acted != [0, 0]:
                raise HoldMissed("the swap failed: errno %s" % acted)
            return status, swap_problems(setup, row, status, out, err, fonts, expected)

        notes.append(row_verdict(title, *run_holds(points, hold_one), failures))
    return end_case(notes, failures)


# ---------------------------------------------------------------- a name that is a link

def case_name_is_a_link(binary, places, fonts, expected, nobody):
    """In nobody's folder, face.ttf is nobody's link to nobody's 0640 font."""
    notes = []
    for (what, beside), (place, scratch) in (
            (row, p) for row in (("a relative link to a file beside it", True),
                                 ("an absolute link to a file in another folder", False))
            for p in places.items()):
        title = "%s, %s" % (what, place)
        base = tempfile.mkdtemp(dir=scratch)
        os.chmod(base, 0o755)
        folder = make_folder(os.path.join(base, "fonts"), NOBODY)
        elsewhere = folder if beside else make_folder(os.path.join(base, "other"), NOBODY)
        target = os.path.join(elsewhere, "real.ttf")
        write(target, fonts["font"], 0o640, NOBODY)
        text = "real.ttf" if beside else target
        name = os.path.join(folder, "face.ttf")
        os.symlink(text, name)
        os.lchown(name, NOBODY, NOBODY)
        link_inode = os.lstat(name).st_ino
        facts = lambda i: (i.st_ino, i.st_uid, i.st_gid, i.st_mode, i.st_mtime_ns)  # noqa: E731
        target_before = facts(os.stat(target))
        proc = subprocess.run([binary, name], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b""), \
            (title, proc.returncode, proc.stdout, proc.stderr)
        backup = name + ".$00"
        assert os.path.islink(backup) and os.readlink(backup) == text, \
            "%s: the backup is not the link" % title
        assert os.lstat(backup).st_ino == link_inode, "%s: the backup is another link" % title
        assert read(target) == fonts["font"], "%s: the link's target was written" % title
        assert facts(os.stat(target)) == target_before, "%s: the link's target changed" % title
        info = os.lstat(name)
        assert stat.S_ISREG(info.st_mode) and read(name) == expected, \
            "%s: the name does not hold the new font as a file of its own" % title
        assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (NOBODY, NOBODY, 0o640), \
            "%s: the new font has %d:%d %o, not the target's" % (
                title, info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode))
        want = {"face.ttf", "face.ttf.$00"} | ({"real.ttf"} if beside else set())
        assert set(os.listdir(folder)) == want, (title, os.listdir(folder))
        notes.append(title)
    return notes


# ---------------------------------------------------------------- an entry swapped

class EntrySetup:
    """nobody's folder: real.ttf and decoy.ttf nobody's fonts; face.ttf a
    link to real.ttf or a copy of it; incoming.ttf, the entry swapped in, a
    link to decoy.ttf or a copy of it."""

    def __init__(self, binary, scratch, was, becomes, fonts, nobody):
        self.base = tempfile.mkdtemp(dir=scratch)
        os.chmod(self.base, 0o755)
        self.folder = make_folder(os.path.join(self.base, "fonts"), NOBODY)
        self.path = lambda name: os.path.join(self.folder, name)
        write(self.path("real.ttf"), fonts["font"], 0o644, NOBODY)
        write(self.path("decoy.ttf"), fonts["other"], 0o644, NOBODY)
        for name, kind, source in (("face.ttf", was, "real.ttf"),
                                   ("incoming.ttf", becomes, "decoy.ttf")):
            if kind == "link":
                os.symlink(source, self.path(name))
                os.lchown(self.path(name), NOBODY, NOBODY)
            else:
                write(self.path(name), read(self.path(source)), 0o644, NOBODY)
        before = snapshot(self.folder)
        # Where each entry must end: the original moved away by nobody, the
        # swapped-in one at the name, the rest as they were.
        self.want = dict(before)
        self.want["moved-away.ttf"] = before["face.ttf"]
        self.want["face.ttf"] = before["incoming.ttf"]
        del self.want["incoming.ttf"]
        self.cmd = [binary, self.path("face.ttf")]
        self.cwd = self.base
        self.nobody = nobody

    def act(self, strace):
        return self.nobody.do(["rename", self.path("face.ttf"), self.path("moved-away.ttf")],
                              ["rename", self.path("incoming.ttf"), self.path("face.ttf")])


def case_entry_swapped(binary, places, fonts, expected, nobody):
    """The font's entry replaced, between the look and the move; on fuse2fs
    the move and the move back are each a link and an unlink."""
    look = re.compile(r'openat\([^,]+, "(?:[^"]*/)?face\.ttf",')
    notes, failures = [], []
    for place, scratch in places.items():
        for was, becomes in (("link", "link"), ("link", "file"), ("file", "link"),
                             ("file", "file")):
            title = "a %s replaced by a %s, %s" % (was, becomes, place)

            def prepare(was=was, becomes=becomes, scratch=scratch):
                return EntrySetup(binary, scratch, was, becomes, fonts, nobody)

            plain = prepare()
            calls, ended = traced_calls(plain.cmd, plain.cwd,
                                        os.path.join(plain.base, "clean.log"))
            if ended != (0, b"", b""):
                raise AssertionError("%s: the clean run failed: %r" % (title, ended))
            check_fallbacks(place, calls)
            points = hold_points(calls, look.match, lambda text: text.startswith("renameat2("))
            if not points:
                raise AssertionError("%s: no look before the move in %s" % (title, calls))

            def hold_one(call, prepare=prepare):
                setup, status, out, err, acted = held_run(prepare, call)
                if acted != [0, 0]:
                    raise HoldMissed("the swap failed: errno %s" % acted)
                found = report_problems(status, out, err)
                if status != 1 or not out.endswith(FILE_REPLACED):
                    found.append("exit %s, %r: not the report of a replaced file"
                                 % (status, out[-60:]))
                found += differences(setup.want, snapshot(setup.folder))
                return status, found

            notes.append(row_verdict(title, *run_holds(points, hold_one), failures))
    return end_case(notes, failures)


# ---------------------------------------------------------------- main

CASES = [
    ("the folder swapped mid-run", case_folder_swapped),
    ("a name that is a symbolic link", case_name_is_a_link),
    ("an entry swapped between the look and the move", case_entry_swapped),
]


def main():
    # These cases run the tool under strace, where LeakSanitizer cannot work;
    # a sanitized build checks for leaks in the other tests' runs.
    os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    binary = os.path.abspath(sys.argv[1])
    try:
        require(os.geteuid() == 0, "needs root")
        require(shutil.which("strace") is not None, "strace not found")
        require(shutil.which("setpriv") is not None, "setpriv not found")
    except Skip as skip:
        print("folder: %s: %s" % ("FAILED" if ON_CI else "SKIPPED", skip))
        print("0 passed, %d failed" % (1 if ON_CI else 0))
        return 1 if ON_CI else 0
    built = dict(fi.small_fonts())
    # nobody's font, and another: root's font in root's folder, and the
    # font swapped in for nobody's.
    fonts = {"font": built["built-no-gasp"], "other": built["built-old-gasp"]}
    scratch = tempfile.mkdtemp(prefix="gaspall-folder-")
    os.chmod(scratch, 0o755)
    nobody = Nobody()
    passed = failed = 0
    try:
        with contextlib.ExitStack() as mounted:
            # Where each case makes its folders: the temporary folder, and an
            # ext4 image through fuse2fs, where the move (and the move back)
            # is a link and an unlink and the new file has a temporary name
            # from the start.
            places = {TEMPORARY_FOLDER: scratch}
            try:
                places["fuse2fs"] = mounted.enter_context(
                    Fuse2fs(scratch, "fakeroot,allow_other,default_permissions"))
            except Skip as skip:
                print("folder: %s: the rows on fuse2fs: %s" % (
                    "FAILED" if ON_CI else "SKIPPED", skip))
                failed += 1 if ON_CI else 0
            passed, failed = run_cases(binary, places, fonts, nobody, passed, failed)
    finally:
        nobody.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def run_cases(binary, places, fonts, nobody, passed, failed):
    expected = clean_output(binary, fonts["font"], places[TEMPORARY_FOLDER])
    for title, case in CASES:
        case_places = {}
        for place, folder in places.items():
            case_places[place] = tempfile.mkdtemp(dir=folder)
            os.chmod(case_places[place], 0o755)
        started = time.monotonic()
        try:
            notes = case(binary, case_places, fonts, expected, nobody)
            print("folder: ok: %s (%.0f s)" % (title, time.monotonic() - started))
            for note in notes:
                print("folder:     %s" % note)
            passed += 1
        except Exception as error:  # an assertion, or a case that could not run
            print("folder: FAILED: %s: %s: %s" % (title, type(error).__name__, error))
            failed += 1
    return passed, failed


if __name__ == "__main__":
    sys.exit(main())
