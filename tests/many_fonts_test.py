#!/usr/bin/env python3
"""Thousands of fonts in one option run, most of them failing, under a low
descriptor limit; and neither descriptors nor memory grow with their number.

usage: many_fonts_test.py GASPALL PEAK_USAGE [--sanitized=ON|OFF]

A table of kinds of font (sound ones, one already right, a mapped one, a
collection, a link to a font, and failing ones: cut short, empty, not a font,
a device, a FIFO, missing, a dangling link, a link loop, read-only,
unreadable, in a folder that takes no new file, in a missing folder) repeats
over 2000 fonts, run as nobody (so that the permissions bind) in one
`gaspall --symmetric` with RLIMIT_NOFILE at 20. Each kind is first run by
itself, which gives its line and, where it is rewritten, its new bytes.
Then, in the run of 2000:

  - standard output is one line per font, in order, each the line that font
    gets by itself (so no "Too many open files." left behind by the fonts
    before it), nothing on standard error, exit status 1;
  - every name in the folders is as before, except that a font whose line
    says done holds its new bytes (owned by nobody, with the original's
    mode) and its backup name holds what the name held (the link itself,
    for a link), and nothing else is left.

Memory: the same mix over 200 and over 2000 fonts, each run's peak resident
size (ru_maxrss) taken by PEAK_USAGE (bench/cputime.c, which forks the run
from a process of its own small size: a child forked from Python would start
from Python's pages); the 2000-font run may not peak higher by a quarter of
the bytes that its extra 1800 fonts hold, which is what keeping each font's
bytes would add. Skipped under the sanitizers, whose allocator keeps freed
memory aside on purpose.

Descriptors: the 2000 fonts again, without the low limit, under strace: the
highest descriptor that any call of the run returns stays below 10.

Run as root (CI is); elsewhere SKIPPED, and FAILED on CI. Prints
'N passed, M failed' at the end.
"""

import argparse
import collections
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fontbuild import build_collection, build_font  # noqa: E402

ON_CI = os.environ.get("CI") == "true"
NOBODY = 65534
MODE = 0o640
DESCRIPTOR_LIMIT = 20
MANY, FEW = 2000, 200
# The run holds the folder, the font's entry, its bytes' file, the same file
# open for writing and the new file: descriptors 3 to 7.
DESCRIPTOR_BOUND = 10
RUN_TIMEOUT = 300
SHOW = 12
LOCKED = "locked"  # root's folder: nobody may write the fonts in it but add no file
DESCRIPTOR_CALLS = ("open", "openat", "openat2", "creat", "dup", "dup2", "dup3", "fcntl")
RETURN_RE = re.compile(r"^([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+)")


# ---------------------------------------------------------------- fonts

def sources():
    head = bytes.fromhex("00010000 00010000 00000000 5F0F3CF5 000B0800") + bytes(16) + \
        bytes.fromhex("0000FE0C 07D0076C 0000 0008 0002 0001 0000")
    maxp = bytes.fromhex("00005000 0003")
    name = b"gaspall many-fonts fixture"
    glyf = bytes(range(251)) * 64   # 16 KiB: the bytes a leak would keep
    large = bytes(range(251)) * 400  # 98 KiB: read into mapped memory
    sound = build_font([(b"head", head), (b"maxp", maxp), (b"glyf", glyf), (b"name", name)])
    mapped = build_font([(b"maxp", maxp), (b"glyf", large), (b"head", head)])
    gasp = bytes.fromhex("0001 0002 0008 0002 FFFF 000F")
    collection = build_collection([[(b"head", head), (b"maxp", maxp), (b"glyf", glyf)],
                                   [(b"head", head), (b"gasp", gasp), (b"glyf", glyf),
                                    (b"name", name)]])
    return {"sound": sound, "mapped": mapped, "collection": collection}


# ---------------------------------------------------------------- kinds

def put(path, data, owner=NOBODY, mode=MODE):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, owner, owner)
    os.chmod(path, mode)


class Layout(object):
    """A folder of nobody's to run in, with root's folder LOCKED in it."""

    def __init__(self, scratch, data):
        self.work = tempfile.mkdtemp(dir=scratch)
        os.chmod(self.work, 0o755)
        os.chown(self.work, NOBODY, NOBODY)
        os.mkdir(os.path.join(self.work, LOCKED), 0o755)
        self.data = data

    def path(self, name):
        return os.path.join(self.work, name)


# Each maker lays out one font named `stem` and returns the argument that
# names it. The bytes come from Layout.data.
def file_of(source, owner=NOBODY, mode=MODE):
    def make(lay, stem):
        put(lay.path(stem + ".ttf"), lay.data[source], owner, mode)
        return stem + ".ttf"
    return make


def cut_short(lay, stem):
    put(lay.path(stem + ".ttf"), lay.data["sound"][:600])  # inside the glyf table
    return stem + ".ttf"


def literal(content):
    def make(lay, stem):
        put(lay.path(stem + ".ttf"), content)
        return stem + ".ttf"
    return make


def device(lay, stem):
    """A character device (the null device's numbers): a folder named among
    the fonts would be walked, a device is refused like any file that is no
    regular file, before it is opened."""
    os.mknod(lay.path(stem + ".ttf"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
    os.chown(lay.path(stem + ".ttf"), NOBODY, NOBODY)
    return stem + ".ttf"


def fifo(lay, stem):
    os.mkfifo(lay.path(stem + ".ttf"), MODE)
    os.chown(lay.path(stem + ".ttf"), NOBODY, NOBODY)
    return stem + ".ttf"


def missing(lay, stem):
    return stem + ".ttf"


def link_to(target_of):
    def make(lay, stem):
        target = target_of(lay, stem)
        os.symlink(target, lay.path(stem + ".ttf"))
        os.lchown(lay.path(stem + ".ttf"), NOBODY, NOBODY)
        return stem + ".ttf"
    return make


def sound_target(lay, stem):
    put(lay.path(stem + "-target.data"), lay.data["sound"])
    return stem + "-target.data"


def in_locked_folder(lay, stem):
    name = os.path.join(LOCKED, stem + ".ttf")
    put(lay.path(name), lay.data["sound"])
    return name


def in_missing_folder(lay, stem):
    return os.path.join("nowhere", stem + ".ttf")


# A failed font's line ends with the reason of a damaged font (the check of
# its structure that failed), where the font is, when the run had found a
# file to read, and then the check that failed, " (at XXXXXXXX)", whose
# digits differ between builds.
UNCHANGED = " The font is unchanged."
LOCATION_RE = re.compile(rb" \(at [0-9A-F]{8}\)")

Kind = collections.namedtuple("Kind", "label outcome make read_whole")
KINDS = [
    Kind("sound", "done", file_of("sound"), True),
    Kind("right", "ok", file_of("right"), True),
    Kind("mapped", "done", file_of("mapped"), True),
    Kind("collection", "done", file_of("collection"), True),
    Kind("link", "done", link_to(sound_target), True),
    Kind("cut", "failed: Read beyond end of file. A table's body runs past the end." + UNCHANGED,
         cut_short, True),
    Kind("empty", "failed: Read beyond end of file. The offset table runs past the end." +
         UNCHANGED, literal(b""), False),
    Kind("text", "failed: Not a TrueType or OpenType font." + UNCHANGED,
         literal(b"This is not a font at all.\n"), False),
    Kind("device", "failed: Not a regular file.", device, False),
    Kind("fifo", "failed: Not a regular file.", fifo, False),
    Kind("missing", "failed: File not found.", missing, False),
    Kind("dangling", "failed: File not found.",
         link_to(lambda lay, stem: stem + "-nowhere.ttf"), False),
    Kind("loop", "failed: I/O error -40.", link_to(lambda lay, stem: stem + ".ttf"), False),
    Kind("readonly", "failed: File access denied." + UNCHANGED,
         file_of("sound", owner=0, mode=0o644), False),
    Kind("unreadable", "failed: File access denied.", file_of("sound", owner=0, mode=0o600),
         False),
    Kind("locked", "failed: File access denied." + UNCHANGED, in_locked_folder, False),
    Kind("nofolder", "failed: Invalid filename.", in_missing_folder, False),
]


# ---------------------------------------------------------------- running

def snapshot(root):
    """Every name under `root`: ("file", bytes, mode, owner), ("link",
    target), ("dir", mode, owner) or ("other", type)."""
    state = {}
    for folder, dirs, files in os.walk(root):
        for entry in dirs + files:
            path = os.path.join(folder, entry)
            name = os.path.relpath(path, root)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                state[name] = ("link", os.readlink(path))
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    state[name] = ("file", f.read(), info.st_mode & 0o7777, info.st_uid)
            elif stat.S_ISDIR(info.st_mode):
                state[name] = ("dir", info.st_mode & 0o7777, info.st_uid)
            else:
                state[name] = ("other", stat.S_IFMT(info.st_mode))
    return state


def as_nobody(args, limit=None):
    command = [shutil.which("setpriv"), "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
               "--clear-groups"]
    if limit is not None:
        command += [shutil.which("prlimit"), "--nofile=%d:%d" % (limit, limit)]
    return command + args


def lay_out(scratch, data, count):
    """`count` fonts, the kinds in turn: the layout, the arguments and each
    one's kind."""
    lay = Layout(scratch, data)
    arguments, kinds = [], []
    for i in range(count):
        kind = KINDS[i % len(KINDS)]
        arguments.append(kind.make(lay, "%04d-%s" % (i, kind.label)))
        kinds.append(kind)
    return lay, arguments, kinds


def run(command, cwd, env=None):
    proc = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=RUN_TIMEOUT, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def measured(peak_usage, command, cwd, scratch):
    """Runs `command` under PEAK_USAGE: (status, stdout, stderr, peak KiB)."""
    out_path = os.path.join(scratch, "measured.out")
    status, report, err = run([peak_usage, out_path] + command, cwd)
    fields = report.split()
    if status != 0 or len(fields) != 5:
        raise SystemExit("many_fonts: %s did not report: exit %s, %r, %r"
                         % (peak_usage, status, report, err[:200]))
    with open(out_path, "rb") as f:
        out = f.read()
    return int(fields[2]), out, err, int(fields[1])


def env_for(sanitized):
    env = dict(os.environ)
    if sanitized:
        # The leak check cannot stop the threads of a process that strace holds.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    return env


# ---------------------------------------------------------------- checks

def expected_after(before, arguments, kinds, new_bytes):
    """The folder after the run: a font that is done holds its new bytes,
    nobody's, with the mode of the file it named, and its backup name holds
    what its name held; everything else as it was."""
    after = dict(before)
    for argument, kind in zip(arguments, kinds):
        if kind.outcome != "done":
            continue
        after[argument] = ("file", new_bytes[kind.label], followed(before, argument)[2], NOBODY)
        after[argument + ".$00"] = before[argument]
    return after


def followed(state, name):
    """The entry that `name` leads to in `state`, through a link."""
    held = state[name]
    if held[0] == "link":
        return state[os.path.join(os.path.dirname(name), held[1])]
    return held


def check_run(title, status, out, err, arguments, kinds, before, after, new_bytes, tails):
    """`tails`: each kind's line by itself after its argument, location and
    all, which each font of that kind must get in the long run too."""
    problems = []
    if status != 1:
        problems.append("%s: exit status %s, not 1" % (title, status))
    lines = out.split(b"\n")
    if lines[-1] != b"":
        problems.append("%s: standard output does not end with a line feed" % title)
    lines = lines[:-1]
    # Standard error holds the run's summary and nothing else: its counts
    # are those of the lines each kind gets by itself.
    verdicts = collections.Counter(tails[kind.label].split(b":")[1].split()[0].decode()
                                   for kind in kinds)
    summary = ("%d fonts: %d done, %d ok, %d kept, %d would change, %d failed, %d skipped\n"
               % (len(arguments), verdicts["done"], verdicts["ok"], verdicts["kept"],
                  verdicts["would"], verdicts["failed"], verdicts["skipped"])).encode()
    if err != summary:
        problems.append("%s: stderr %r, not the summary %r" % (title, err[:200], summary))
    if len(lines) != len(arguments):
        problems.append("%s: %d lines for %d fonts" % (title, len(lines), len(arguments)))
    wrong = collections.OrderedDict()
    for i, (argument, kind) in enumerate(zip(arguments, kinds)):
        want = argument.encode() + tails[kind.label]
        got = lines[i] if i < len(lines) else b"(none)"
        if got != want:
            wrong.setdefault(kind.label, []).append((i, got, want))
    for label, cases in list(wrong.items())[:SHOW]:
        i, got, want = cases[0]
        problems.append("%s: %d %s fonts have the wrong line; font %d: %r, not %r"
                        % (title, len(cases), label, i, got, want))
    if len(wrong) > SHOW:
        problems.append("%s: and the fonts of %d more kinds" % (title, len(wrong) - SHOW))
    expected = expected_after(before, arguments, kinds, new_bytes)
    differ = sorted(n for n in set(expected) | set(after) if expected.get(n) != after.get(n))
    if differ:
        problems.append("%s: %d names differ from what the lines say, such as %s"
                        % (title, len(differ), ", ".join(
                            "%s (%s, not %s)" % (n, describe(after.get(n)),
                                                  describe(expected.get(n)))
                            for n in differ[:4])))
    return problems


def describe(entry):
    if entry is None:
        return "absent"
    if entry[0] == "file":
        return "%d bytes, mode %o, owner %d" % (len(entry[1]), entry[2], entry[3])
    return " ".join(str(e) for e in entry)


def highest_descriptor(log):
    """The highest descriptor any call of the strace log returned."""
    highest = -1
    with open(log, errors="replace") as f:
        for line in f:
            m = RETURN_RE.match(line)
            if not m or m.group(1) not in DESCRIPTOR_CALLS:
                continue
            if m.group(1) == "fcntl" and "F_DUPFD" not in m.group(2):
                continue
            highest = max(highest, int(m.group(3)))
    return highest


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("peak_usage")
    parser.add_argument("--sanitized", default="OFF")
    args = parser.parse_args()
    sanitized = args.sanitized.strip().upper() in ("ON", "1", "TRUE", "YES", "Y")
    binary = os.path.abspath(args.binary)
    peak_usage = os.path.abspath(args.peak_usage)

    needed = [t for t in ("setpriv", "prlimit", "strace") if shutil.which(t) is None]
    if os.geteuid() != 0 or needed:
        why = "not root" if os.geteuid() != 0 else "missing " + ", ".join(needed)
        print("many_fonts: %s: %s" % ("FAILED" if ON_CI else "SKIPPED", why))
        return 1 if ON_CI else 0

    passed, failed = 0, 0

    def verdict(name, problems):
        nonlocal passed, failed
        for p in problems:
            print("  " + p)
        print("%s: %s" % (name, "FAILED" if problems else "passed"))
        if problems:
            failed += 1
        else:
            passed += 1

    scratch = tempfile.mkdtemp(prefix="gaspall-many-")
    os.chmod(scratch, 0o755)
    try:
        # The fonts are run as nobody: from a copy of the program that
        # nobody may execute wherever the build is (a clone under a 0700
        # home).
        os.mkdir(os.path.join(scratch, "bin"), 0o755)
        copy = os.path.join(scratch, "bin", "gaspall")
        shutil.copyfile(binary, copy)
        os.chmod(copy, 0o755)
        binary = copy
        data = sources()
        # Each kind by itself: its line, and for those rewritten the new
        # bytes. "right" is the sound font as --symmetric writes it.
        new_bytes, alone, tails = {}, [], {}
        for kind in KINDS:
            lay = Layout(scratch, data)
            if kind.label == "right":
                data["right"] = new_bytes["sound"]
            argument = kind.make(lay, "0000-" + kind.label)
            status, out, err = run(as_nobody([binary, "--symmetric", argument]), lay.work)
            fails = kind.outcome.startswith("failed")
            want = ("%s: %s" % (argument, kind.outcome)).encode()
            shown = LOCATION_RE.sub(b"", out, count=1) if fails else out
            if shown != want + b"\n" or err or status != (1 if fails else 0) \
                    or fails and not LOCATION_RE.search(out):
                alone.append("%s by itself: exit %s, %r, not %r%s%s" % (
                    kind.label, status, out, want, " (at XXXXXXXX)" if fails else "",
                    ", stderr %r" % err if err else ""))
            tails[kind.label] = out[len(argument):-1]
            if kind.outcome == "done":
                held = os.lstat(lay.path(argument))
                with open(lay.path(argument), "rb") as f:
                    new_bytes[kind.label] = f.read()
                if stat.S_ISLNK(held.st_mode) or new_bytes[kind.label] == data.get(kind.label):
                    alone.append("%s by itself: not rewritten" % kind.label)
        verdict("each kind by itself", alone)
        if alone:
            return 1

        # The run of 2000 as nobody with 20 descriptors, and its peak memory.
        runs = {}
        for count in (MANY, FEW):
            lay, arguments, kinds = lay_out(scratch, data, count)
            before = snapshot(lay.work)
            status, out, err, peak = measured(
                peak_usage, as_nobody([binary, "--symmetric"] + arguments, DESCRIPTOR_LIMIT),
                lay.work, scratch)
            problems = check_run("%d fonts" % count, status, out, err, arguments, kinds,
                                 before, snapshot(lay.work), new_bytes, tails)
            runs[count] = (peak, arguments, kinds, before)
            verdict("%d fonts as nobody with RLIMIT_NOFILE %d: each line its font's own, "
                    "the files as the lines say" % (count, DESCRIPTOR_LIMIT), problems)

        # Peak memory: the extra fonts may not add what keeping them would.
        _, arguments, kinds, before = runs[MANY]
        extra = sum(len(followed(before, argument)[1])
                    for argument, kind in zip(arguments[FEW:], kinds[FEW:]) if kind.read_whole)
        growth = runs[MANY][0] - runs[FEW][0]
        print("many_fonts: peak memory %d KiB over %d fonts, %d KiB over %d; the %d extra "
              "fonts hold %d KiB" % (runs[MANY][0], MANY, runs[FEW][0], FEW, MANY - FEW,
                                     extra // 1024))
        if sanitized:
            print("many_fonts: peak memory: SKIPPED under the sanitizers")
        else:
            verdict("peak memory does not grow with the number of fonts",
                    [] if growth * 1024 < extra // 4 else
                    ["peak grew by %d KiB from %d to %d fonts, a quarter of their bytes is "
                     "%d KiB" % (growth, FEW, MANY, extra // 4096)])

        # Descriptors: the 2000 fonts without the low limit, under strace.
        lay, arguments, kinds = lay_out(scratch, data, MANY)
        before = snapshot(lay.work)
        log = os.path.join(scratch, "descriptors.log")
        status, out, err = run(["strace", "-qq", "-o", log, "-e",
                                "trace=" + ",".join(DESCRIPTOR_CALLS)]
                               + as_nobody([binary, "--symmetric"] + arguments),
                               lay.work, env_for(sanitized))
        problems = check_run("%d fonts under strace" % MANY, status, out, err, arguments,
                             kinds, before, snapshot(lay.work), new_bytes, tails)
        highest = highest_descriptor(log)
        print("many_fonts: the highest descriptor returned over %d fonts: %d" % (MANY, highest))
        if highest < 3:
            problems.append("harness: no descriptor seen in the trace")
        elif highest >= DESCRIPTOR_BOUND:
            problems.append("descriptor %d returned; the bound is %d" % (highest,
                                                                         DESCRIPTOR_BOUND))
        verdict("descriptors do not grow with the number of fonts", problems)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
