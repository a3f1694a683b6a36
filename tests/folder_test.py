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
    or anything else is left;
  - a link to a file of another user's: root runs the tool (the plain run,
    --symmetric, --no-backup), the C library (gaspall_rewrite_file) and the
    Python face (gaspall.rewrite, from the source tree with the library
    beside the program) on a name in nobody's folder that is a chain of
    links to daemon's 0644 font in daemon's 0700 folder. A chain with a link
    of nobody's anywhere in it, there before the run or swapped in while the
    run is held after each of its calls before the look, is refused with
    "File access denied." and nothing moves: nobody's folder ends as nobody
    left it, daemon's font and folder are untouched, and no file nobody can
    read holds the font's private table. A chain of root's (the runner's)
    and daemon's (the file owner's) links is followed: the link goes to the
    backup name (or away, without a backup) and the name holds the new font
    as a file of daemon's with the font's mode.

The second and third also run on an ext4 image mounted through fuse2fs
(allow_other, default_permissions), which has neither RENAME_NOREPLACE nor
O_TMPFILE: there the move and the move back are each a link and an unlink,
and the new file has its temporary name from the start. publish_test.py uses the held runs,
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
import pwd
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


def hold_points(calls, starts, ends=lambda text: text.startswith("exit_group("), begin=None):
    """The calls after which a run is held: after main() starts (or from
    call number `begin` of a process that is no gaspall), from the first
    call that `starts` accepts up to the one before the first that `ends`
    accepts; of a row of more than two calls of one name, only the first and
    the last."""
    if begin is None:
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


# ---------------------------------------------------------------- a link to another user's file

# A link at a font's name is followed only when each link of its chain is
# the runner's or the owner of the file it leads to; otherwise a user who
# can write the font's folder could have root read a file that user may not
# read and hand its bytes back in the new font. The file here is daemon's,
# in daemon's 0700 folder: nobody cannot reach it.
FILE_OWNER = "daemon"
LOOK_RE = re.compile(r'openat\(\d+, "face\.ttf", [^)]*O_PATH')
ACCESS_DENIED_LINE = re.compile(rb"[^\n]*: failed: File access denied\.[^\n]*\n")
DONE_LINE = re.compile(rb"[^\n]*: done[^\n]*\n")

# The C library's caller: one gaspall_rewrite_file with NULL options (the
# plain edit), and what became of the font in one line.
LIBRARY_CALLER = r"""
#include <stdio.h>
#include <gaspall.h>
int main(int argc, char** argv) {
  gaspall_result result;
  gaspall_result_init(&result);
  const int status = gaspall_rewrite_file(argv[1], NULL, &result);
  if (status == 0 && result.verdict == GASPALL_DONE) printf("done\n");
  else if (status == 1) printf("failed %d\n", result.failure_code);
  else printf("other %d %d\n", status, result.verdict);
  gaspall_result_free(&result);
  return argc == 2 ? 0 : 3;
}
"""

# The Python face from the source tree, its library the one tested:
# gaspall.rewrite and what became of the font in one line.
PYTHON_CALLER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import gaspall
try:
    result = gaspall.rewrite(sys.argv[2])
    print("done" if result.verdict == gaspall.Verdict.DONE else "other %s" % result.verdict)
except gaspall.GaspallError as error:
    print("failed %s" % error.code)
"""

# Run as nobody: the files under a folder that nobody can open, by path as
# any program would (through links too), whose bytes hold the marker.
NOBODY_LOOKS = r"""
import os, sys
folder, marker = sys.argv[1], bytes.fromhex(sys.argv[2])
for top, folders, names in os.walk(folder):
    for name in sorted(names):
        try:
            with open(os.path.join(top, name), "rb") as f:
                if marker in f.read():
                    print(os.path.join(top, name))
        except OSError:
            pass
"""


def plain_verdict(status, out, err):
    """refused (the report of File access denied.), done, or None."""
    if (status, out, err) == (0, b"", b""):
        return "done"
    report = fi.REPORT_RE.fullmatch(out)
    if status == 1 and not err and report and report.group(3) == b"File access denied.":
        return "refused"
    return None


def line_verdict(status, out, err):
    """An option run's one line: refused, done, or None."""
    if err:
        return None
    if status == 0 and DONE_LINE.fullmatch(out):
        return "done"
    if status == 1 and ACCESS_DENIED_LINE.fullmatch(out):
        return "refused"
    return None


def printed_verdict(status, out, err):
    """The callers' line: refused only with code 5, File access denied."""
    if status != 0 or err:
        return None
    return {b"done\n": "done", b"failed 5\n": "refused"}.get(out)


LinkHow = collections.namedtuple("LinkHow", "title command program verdict backup")
LINK_HOWS = [
    # program: the tool itself, whose main() starts at fi.MARKER_RE; the
    # callers' part begins at the font folder's open. backup: whether the
    # backup name is left.
    LinkHow("the plain run", lambda t, path: [t.binary, path], True, plain_verdict, True),
    LinkHow("--symmetric", lambda t, path: [t.binary, "--symmetric", path], True,
            line_verdict, True),
    LinkHow("--no-backup", lambda t, path: [t.binary, "--no-backup", path], True,
            line_verdict, False),
    LinkHow("the C library", lambda t, path: [t.caller, path], False, printed_verdict, True),
    LinkHow("the Python face", lambda t, path: [sys.executable, "-I", "-B", "-c", PYTHON_CALLER,
                                                t.package, path],
            False, printed_verdict, True),
]

# owners: of each link of the chain, from the one at the font's name to the
# one that names the file. held: the name holds nobody's own font until
# nobody swaps in the link, while a run is held after each of its calls
# before the look. followed: the chain passes.
LinkRow = collections.namedtuple("LinkRow", "title owners held followed")
LINK_ROWS = [
    LinkRow("nobody's link, there before the run", ["nobody"], False, False),
    LinkRow("nobody's link, swapped in before the look", ["nobody"], True, False),
    LinkRow("nobody's link to root's link", ["nobody", "root"], False, False),
    LinkRow("root's link to nobody's link", ["root", "nobody"], False, False),
    LinkRow("root's link, the runner's", ["root"], False, True),
    LinkRow("daemon's link, the file owner's", [FILE_OWNER], False, True),
    LinkRow("daemon's link to root's link", [FILE_OWNER, "root"], False, True),
]

LinkTools = collections.namedtuple("LinkTools", "binary caller package")


def link_tools(binary, scratch):
    """The program, a C caller of the library beside it (libgaspall.so.2,
    as in a build folder) and the Python face from the source tree with that
    library."""
    library = os.path.join(os.path.dirname(binary), "libgaspall.so.2")
    if not os.path.isfile(library):
        raise AssertionError("no library beside the program: %s" % library)
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folder = tempfile.mkdtemp(dir=scratch)
    os.chmod(folder, 0o755)
    with open(os.path.join(folder, "caller.c"), "w") as f:
        f.write(LIBRARY_CALLER)
    caller = os.path.join(folder, "caller")
    subprocess.run([os.environ.get("CC", "cc"), "-I", os.path.join(source, "include"),
                    os.path.join(folder, "caller.c"), "-o", caller, library,
                    "-Wl,-rpath," + os.path.dirname(library)], check=True)
    package = os.path.join(folder, "python")
    shutil.copytree(os.path.join(source, "python", "gaspall"), os.path.join(package, "gaspall"),
                    ignore=shutil.ignore_patterns("__pycache__", "_native"))
    os.mkdir(os.path.join(package, "gaspall", "_native"))
    shutil.copy(library, os.path.join(package, "gaspall", "_native", "libgaspall.so.2"))
    return LinkTools(binary, caller, package)


def secret_font():
    """A font whose private table is 64 random bytes that nothing else
    holds: any copy of its tables carries them."""
    head, maxp, _, cmap, name, _, _ = fi.fixture_tables()
    marker = os.urandom(64)
    return fi.build_font([(b"head", head), (b"maxp", maxp), (b"priv", marker), (b"cmap", cmap),
                          (b"name", name)]), marker


def nobody_finds(folder, marker):
    """The files under `folder` that nobody can read and that hold `marker`."""
    proc = subprocess.run(as_nobody([sys.executable, "-I", "-c", NOBODY_LOOKS, folder,
                                     marker.hex()]),
                          cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=60)
    if proc.returncode or proc.stderr:
        raise AssertionError("nobody's look failed: %s %s" % (proc.returncode, proc.stderr))
    return proc.stdout.split()


class LinkSetup:
    """base/private/ daemon's 0700 folder with daemon's 0644 font
    secret.ttf; base/fonts/ nobody's, where face.ttf is the row's chain
    (each further link in a folder of its owner's: nobody's in fonts/,
    root's in base/hops/, daemon's in private/) or, for a held row, nobody's
    own font, which nobody swaps for its link to secret.ttf."""

    def __init__(self, scratch, row, how, tools, fonts, secret, nobody):
        self.base = tempfile.mkdtemp(dir=scratch)
        os.chmod(self.base, 0o755)
        owner = pwd.getpwnam(FILE_OWNER)
        self.private = make_folder(os.path.join(self.base, "private"))
        os.chown(self.private, owner.pw_uid, owner.pw_gid)
        os.chmod(self.private, 0o700)
        self.secret = os.path.join(self.private, "secret.ttf")
        write(self.secret, secret, 0o644)
        os.chown(self.secret, owner.pw_uid, owner.pw_gid)
        self.hops = make_folder(os.path.join(self.base, "hops"))
        self.folder = make_folder(os.path.join(self.base, "fonts"), NOBODY)
        self.name = os.path.join(self.folder, "face.ttf")
        if row.held:
            write(self.name, fonts["font"], 0o644, NOBODY)
        else:
            self.plant(row.owners)
        self.secret_facts = os.stat(self.secret)
        self.private_before = snapshot(self.private)
        self.hops_before = snapshot(self.hops)
        self.want = snapshot(self.folder)
        self.cmd = how.command(tools, self.name)
        self.cwd = self.base
        self.nobody = nobody

    def plant(self, owners):
        folders = {"nobody": self.folder, "root": self.hops, FILE_OWNER: self.private}
        target = self.secret
        for i, owner in reversed(list(enumerate(owners))):
            link = self.name if i == 0 else os.path.join(folders[owner], "hop%d" % i)
            os.symlink(target, link)
            user = pwd.getpwnam(owner)
            os.lchown(link, user.pw_uid, user.pw_gid)
            target = link

    def act(self, strace):
        acted = self.nobody.do(["rename", self.name, os.path.join(self.folder, "mine.ttf")],
                               ["symlink", self.secret, self.name])
        # The run is held: the folder as the look will find it.
        self.want = snapshot(self.folder)
        return acted


def link_problems(setup, row, how, status, out, err, made):
    """What is wrong after a run on the setup's chain; `made` is what the
    same run makes of a copy of the file."""
    verdict = how.verdict(status, out, err)
    found = [] if verdict == ("done" if row.followed else "refused") else [
        "exit %s, %r %r: not %s" % (status, out[-100:], err[-100:],
                                    "followed" if row.followed else "refused")]
    found += ["daemon's folder: " + d for d in differences(setup.private_before,
                                                          snapshot(setup.private))]
    if os.stat(setup.secret).st_mtime_ns != setup.secret_facts.st_mtime_ns:
        found.append("daemon's file was written")
    found += ["root's folder: " + d for d in differences(setup.hops_before, snapshot(setup.hops))]
    now = snapshot(setup.folder)
    if not row.followed:
        found += ["the font's folder: " + d for d in differences(setup.want, now)]
        leaked = nobody_finds(setup.base, made["marker"])
        if leaked:
            found.append("nobody reads daemon's bytes in %s" % " ".join(leaked))
        return found
    # Followed: the link itself goes to the backup name (or, without a
    # backup, away) and a file of the target's owner and mode takes the name.
    want = dict(setup.want)
    link = want.pop("face.ttf")
    if how.backup:
        want["face.ttf.$00"] = link
    new = now.pop("face.ttf", None)
    found += ["the font's folder: " + d for d in differences(want, now)]
    facts = setup.secret_facts
    if new is None or new[:3] != (facts.st_uid, facts.st_gid, facts.st_mode) or \
            new[4] != made[how.title]:
        found.append("the name does not hold the new font with the file's owner and mode")
    return found


def how_output(how, tools, scratch, secret):
    """What `how` makes of a copy of the file: its run must be done."""
    folder = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(folder, "face.ttf")
    write(path, secret)
    proc = subprocess.run(how.command(tools, path), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if how.verdict(proc.returncode, proc.stdout, proc.stderr) != "done":
        raise AssertionError("%s on a copy: %s %r %r" % (how.title, proc.returncode,
                                                         proc.stdout, proc.stderr))
    result = read(path)
    shutil.rmtree(folder)
    return result


def sanitized_library(binary):
    """True when the library beside the program is built with
    AddressSanitizer, whose runtime a plain C program or Python cannot load
    it with: its callers are then left to the optimised build's run."""
    library = os.path.join(os.path.dirname(binary), "libgaspall.so.2")
    proc = subprocess.run(["ldd", library], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True)
    return "libasan" in proc.stdout


def case_link_to_another_users_file(binary, places, fonts, expected, nobody):
    """Root's runs on a name in nobody's folder: the planted and swapped-in
    chains of LINK_ROWS, each by every way of LINK_HOWS (the program's alone
    in a sanitizer build)."""
    scratch = places[TEMPORARY_FOLDER]
    hows = [h for h in LINK_HOWS if h.program] if sanitized_library(binary) else LINK_HOWS
    tools = link_tools(binary, scratch) if hows is LINK_HOWS else LinkTools(binary, None, None)
    secret, marker = secret_font()
    made = {how.title: how_output(how, tools, scratch, secret) for how in hows}
    made["marker"] = marker
    notes, failures = [], []
    for row, how in ((r, h) for r in LINK_ROWS for h in hows):
        title = "%s, %s" % (row.title, how.title)

        def prepare(row=row, how=how):
            return LinkSetup(scratch, row, how, tools, fonts, secret, nobody)

        if not row.held:
            setup = prepare()
            proc = subprocess.run(setup.cmd, cwd=setup.cwd, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            found = link_problems(setup, row, how, proc.returncode, proc.stdout, proc.stderr,
                                  made)
            if found:
                failures.append("%s: %s" % (title, "; ".join(found)))
            notes.append("%s: %s" % (title, how.verdict(proc.returncode, proc.stdout, proc.stderr)
                                     or "exit %s" % proc.returncode))
            continue
        plain = prepare()
        calls, ended = traced_calls(plain.cmd, plain.cwd, os.path.join(plain.base, "clean.log"))
        if how.verdict(*ended) != "done":
            raise AssertionError("%s: the clean run failed: %r" % (title, ended))
        # From main()'s start, or for the callers from the folder's open, up
        # to the look.
        starts = (lambda text: True) if how.program else (
            lambda text, folder=plain.folder: text.startswith('openat(AT_FDCWD, "%s",' % folder))
        points = hold_points(calls, starts, LOOK_RE.match, begin=0 if not how.program else None)
        if not points or not any(LOOK_RE.match(text) for _, _, text in calls):
            raise AssertionError("%s: no calls before the look in %s" % (title, calls))

        def hold_one(call, row=row, how=how, prepare=prepare):
            setup, status, out, err, acted = held_run(prepare, call)
            if acted != [0, 0]:
                raise HoldMissed("the swap failed: errno %s" % acted)
            # A caller's calls are counted from the interpreter's start: the
            # hold must be the folder's open all the same.
            held = [line for line in read(os.path.join(setup.base, "held.log")).decode(
                errors="replace").splitlines() if line.endswith("(DELAYED)")]
            if not how.program and '"%s"' % setup.folder not in held[0]:
                raise HoldMissed("held at %s, not at the folder's open" % held[0][:90])
            return status, link_problems(setup, row, how, status, out, err, made)

        notes.append(row_verdict(title, *run_holds(points, hold_one), failures))
    return end_case(notes, failures)


# ---------------------------------------------------------------- main

CASES = [
    ("the folder swapped mid-run", case_folder_swapped),
    ("a name that is a symbolic link", case_name_is_a_link),
    ("an entry swapped between the look and the move", case_entry_swapped),
    ("a link to a file of another user's", case_link_to_another_users_file),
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
