#!/usr/bin/env python3
"""Fault injection: gaspall run again and again with one system call failed.

usage: fault_injection_test.py GASPALL [--sanitized=ON|OFF]

The plain run first (`gaspall FONT`, which moves the font aside to its backup
name before it writes the new font). Every system call that a clean run makes
once main() has started is failed in turn by strace's syscall tampering, with each errno of ERRNOS, and the read
and write family is also cut short (the call returns 0 without running).
A second pass fails the calls of the failure report itself (after a first
fault), and an allocation pass fails brk and mmap from the n-th call on, as a
real memory exhaustion does. After every run:

  - the process exited by itself and wrote nothing to standard error;
  - exit 0: nothing on standard output, FONT holds the bytes of a clean run
    and the original bytes are under some FONT.$XX;
  - exit 1: standard output is the two-line report, naming the failure of the
    errno that was injected (or "Out of memory." when an allocation failed);
    only a failed write of the report to fd 1 may leave it empty; the
    original bytes are under FONT or under some FONT.$XX;
  - no other exit status, and no other name in the folder;
  - the font's name holds the original, nothing or the complete new font,
    never anything else; where it holds the original at the end of a run
    that was not killed, that is the font's only name (no backup name and
    no second link left by a move that was taken back);
  - a temporary name of the run's is left only where its removal was failed
    or the run was killed, and only one: it holds the complete new font with
    no wider access than the original's, or, where the new file had that
    name while it was written (no unnamed files), it may be that unfinished
    file, which then has no group or other bits and no ACL;
  - killed by SIGKILL at any call (a stage of its own), the same holds;
  - an EINTR from a call on a file or a name is retried, and a failed munmap
    or madvise is shrugged off: the run ends exactly as it does without the
    fault.

A fallback stage runs the single faults, the kills and the report path of the
writing again with renameat2 failed with EINVAL and the unnamed-file open with
EOPNOTSUPP, as on a file system that has neither: the font is moved by a link
and an unlink, and the new file is made and written under its temporary name.
strace takes one fault per syscall name, so there the other renameat2 and
openat calls are not failed, except the temporary file's own creation, which
is failed with EINVAL together with the unnamed-file open (when=M..M+1).

An option stage does the same over one run of three fonts in one folder,
`gaspall --symmetric a.ttf b.ttf c.ttf`: a.ttf a font of 200 KiB (its bytes
mapped, a block the fonts after it are read into), b.ttf cut short inside its
directory, c.ttf a collection; and over `gaspall --no-backup --symmetric
face.ttf`. An option run writes each new font whole, with the original's
access, and flushes it before anything moves; the backup is then a hard link
to the font, and one rename puts the new font at the name. Every call of the
run is failed in turn with each errno and cut short as above, killed, and
memory made to run out from each brk or mmap on, in text and with --json.
The font whose part of the trace the call falls in (from its folder's open to
the write of its line) is the font at fault. The same runs go again:

  - with the backup's hard link refused (EPERM, as a file system without
    hard links answers), so that the font is moved aside: the calls of the
    first rewritten font from its backup on, failed and killed;
  - with the naming failed (renameat: EIO), then each later call of that
    font's part failed in turn: the taking back of the backup (the link
    removed, or the move undone) and the line; on both routes;
  - on an ext4 image mounted through fuse2fs, which has hard links but
    neither unnamed files nor RENAME_NOREPLACE: the new file has its
    temporary name from the start, and a move is a link and an unlink
    (skipped where fuse2fs cannot mount, except on CI);
  - under a file-size limit below the large font's new size (the program
    ignores SIGXFSZ), and on a tmpfs that holds the originals and not that
    new file (where tmpfs can be mounted): no fault injected.

After each:

  - killed, or exit 1 (0 for the run without a backup when its font is
    done; 2 where a font's line could not be written), nothing on standard
    error;
  - one line per font, in order: "NAME: done", or "NAME: failed: MESSAGE."
    followed by where the font is ("The font is unchanged." or "The font is
    under BACKUP.", or nothing) and "(at XXXXXXXX)"; with --json one object
    a font, whose "failure" has exactly code, message, hint, reason and
    location. Every other font's line is the clean run's; the line of the
    font at fault is the clean one or names the injected errno as the report
    would (Out of memory. when memory ran out, which may also fail the fonts
    after it); only a failed write of a font's own line may leave that line
    out; killed, standard output is the lines of the fonts before the kill;
    when memory runs out before the first font, the run's report instead,
    and every font untouched;
  - every other font's files are as in the clean run;
  - killed at a call, each font's files are exactly what the calls before
    it leave: untouched up to its backup; the font and its backup one file
    of two links up to its naming; the new font named and the original
    under its backup after it (the backup gone after its removal, without
    one). The font's name is empty only where the backup is a move, between
    the move and the naming;
  - the font at fault, not killed: its name holds the original or its
    complete new font; the original is under its name or one backup name
    (or, without a backup, gone where the line says done); where the
    original is at its name, that is its only name. "The font is
    unchanged." means its original at its name alone (its backup link
    beside it only where removing that link failed too: a second fault,
    which JSON's "backup" then names); "The font is under
    X." means X is its backup name and holds the original, nothing else
    (only where the naming and the move back both failed: a second fault);
    no place said means the run failed before it held the font (by the end
    of its look) or after the new font was named, which the files show;
    done means the clean run's files, the new font with the original's
    mode. A failed naming leaves the font unchanged, and says so;
  - with --json, a line's "backup" is a name exactly when that file exists
    and holds the original;
  - a temporary name only where its removal was failed or the run killed,
    holding the complete new font of the font at fault with no wider access
    than the original's, or, where the new file had that name while it was
    written, maybe that unfinished file, open to its owner alone;
  - an EINTR from a call on a file or a name, and a failed munmap or
    madvise, change nothing;
  - the limits: the large font fails with "Disk full." and is unchanged
    (with --json, no backup), every other font ends as in the clean run.

Before any fault, the calls of each clean run (the plain run of every
fixture, the option run and the run without a backup on the link route) are
held against the list of the calls such a run makes, by name and count
(PLAIN_RUN_CALLS...; the reads, the writes and the memory calls aside): a
look-up that comes back, or a call by another name, fails the test.

Fixtures: three fonts built here (no gasp, an old gasp, a 5 MiB table) and a
copy of DejaVuSans.ttf, and the option run's three. The test is skipped under
AddressSanitizer (its allocator does not survive failed mmap calls) and when
strace is missing, except on CI (CI=true), where a missing strace fails it.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from fontbuild import build_collection, build_font

ERRNOS = ["EIO", "ENOSPC", "EDQUOT", "EFBIG", "EACCES", "EPERM", "EROFS", "EINTR",
          "EAGAIN", "ENOMEM", "EMFILE", "EXDEV", "EINVAL", "ENOSYS"]
READS = {"read", "pread64", "readv", "preadv", "preadv2"}
WRITES = {"write", "pwrite64", "writev", "pwritev", "pwritev2"}
MEMORY = {"brk", "mmap", "munmap", "mremap", "madvise", "mprotect"}
# Never failed: the end of the process, and futex, whose unexpected errors
# glibc answers by aborting on purpose (its wake calls cannot fail).
NEVER = {"exit_group", "exit", "restart_syscall", "rt_sigreturn", "futex"}
# Calls on a file or a name that a slow or network file system can interrupt:
# an EINTR from one of them must be retried, not reported.
EINTR_RETRIED = READS | WRITES | {
    "open", "openat", "openat2", "creat", "rename", "renameat", "renameat2",
    "link", "linkat", "unlink", "unlinkat", "fdatasync", "fsync"}

# Calls whose failure the run cannot notice or must shrug off: freeing memory
# and advice on its pages. A fault in one must not change the outcome.
HARMLESS = {"munmap", "madvise"}

# The report's message for each injected errno (docs/usage.md, "The failure report").
MESSAGE_OF_ERRNO = {
    "EIO": "I/O error -5.", "ENOSPC": "Disk full.", "EDQUOT": "Disk full.",
    "EFBIG": "Disk full.", "EACCES": "File access denied.",
    "EPERM": "File access denied.", "EROFS": "File access denied.",
    "EINTR": "I/O error -4.", "EAGAIN": "I/O error -11.", "ENOMEM": "I/O error -12.",
    "EMFILE": "Too many open files.", "EXDEV": "I/O error -18.",
    "EINVAL": "I/O error -22.", "ENOSYS": "I/O error -38."}
OUT_OF_MEMORY = "Out of memory."

FONT = "face.ttf"
# The original's mode: group bits without others', so that a leftover with
# more access than the original's shows.
ORIGINAL_MODE = 0o640
# The errnos of the unnamed-file open that send the run to a named file.
FALLBACK_ERRNOS = {"EOPNOTSUPP", "EISDIR", "EINVAL"}
ACCESS_ACL = "system.posix_acl_access"
BACKUP_RE = re.compile(re.escape(FONT) + r"\.\$[0-9A-F]{2}")
# The run's own temporary name, which only a failed removal may leave.
TEMPORARY_RE = re.compile(r"\.gaspall-[A-Za-z0-9]{12}")
MARKER_RE = re.compile(r"(fcntl\(0, F_GETFD|rt_sigaction\(SIGXFSZ,)")
CALL_RE = re.compile(r"^(?:\d+\s+)?([a-z_][a-z0-9_]*)\((.*)$")
RUN_TIMEOUT = 30
SHOW_IN_FULL = 20

# The calls a clean run makes once main() has started, by name, but the
# reads, the writes and the memory calls (the data path's and the
# allocator's, which vary with the font): each is one step that guards
# something (docs/development.md, "The system calls of a run"), so that a
# probe that comes back, or a new call, shows here. The program's start:
# the standard descriptors looked at, SIGXFSZ and SIGPIPE ignored.
PROGRAM_START = {"fcntl": 3, "rt_sigaction": 2}
# A plain run of one font: the folder opened; the entry held (O_PATH) and
# its type and identity read; its bytes opened for reading and writing at
# once; the move to .$00 (renameat2, no look-up before it) and the check of
# what moved; the new file made unnamed (O_TMPFILE), its owner read, the
# original's ACL read and its own inherited one removed, the original's
# mode, flushed, the temporary name drawn and given (linkat through /proc),
# the rename over the font's name and the folder flushed; the entry, the new
# file, the font and the folder closed.
PLAIN_RUN_CALLS = dict(PROGRAM_START, openat=4, newfstatat=3, renameat2=1, close=4,
                       fgetxattr=1, fremovexattr=1, fchmod=1, fsync=2, getrandom=1,
                       linkat=1, renameat=1)
# The option run of a.ttf, b.ttf and c.ttf: a look at what each path names
# (newfstatat) and, each, the plain run's steps up to its bytes opened; b.ttf,
# cut short, ends there. a.ttf and c.ttf go on as the plain run's new file,
# but the backup is a second name (linkat, checked by newfstatat) made once
# the new file is complete, instead of the move. Two temporary names: the
# first drawn by itself, the second from a page of random bytes.
OPTION_RUN_CALLS = dict(PROGRAM_START, newfstatat=3 + 3 + 1 + 3, openat=4 + 3 + 4,
                        close=4 + 3 + 4, fgetxattr=2, fremovexattr=2, fchmod=2, fsync=4,
                        getrandom=2, linkat=4, renameat=2)
# --no-backup on one font: as a.ttf above, then the backup removed where it
# is still the font (newfstatat, unlinkat).
NO_BACKUP_RUN_CALLS = dict(PROGRAM_START, newfstatat=1 + 3 + 1, openat=4, close=4, fgetxattr=1,
                           fremovexattr=1, fchmod=1, fsync=2, getrandom=1, linkat=2,
                           renameat=1, unlinkat=1)
# The C library's own draws of random bytes (its allocator's), which are no
# step of the run: 8 bytes. The run draws 12 for a name, or a page.
LIBRARY_RANDOM_RE = re.compile(r"getrandom\([^,]*, 8, ")


def cmake_true(value):
    v = (value or "").strip().upper()
    if v in ("", "0", "OFF", "NO", "FALSE", "N", "IGNORE", "NOTFOUND") or v.endswith("-NOTFOUND"):
        return False
    return True


# ---------------------------------------------------------------- fixtures

def fixture_tables():
    """The bodies the built fixtures share: head, maxp, hhea, cmap, name,
    post and an old gasp table."""
    head = struct.pack(">IIIIHHqqhhhhHHhhh", 0x00010000, 0x00010000, 0, 0x5F0F3CF5,
                       0x000B, 2048, 0, 0, 0, -500, 2000, 1900, 0, 8, 2, 1, 0)
    maxp = struct.pack(">IH", 0x00005000, 3)
    hhea = struct.pack(">I3h", 0x00010000, 1900, -500, 0) + b"\0" * 24 + struct.pack(">H", 3)
    cmap = struct.pack(">HHHHI", 0, 1, 3, 1, 12) + bytes(range(20))
    name = b"gaspall fault fixture"  # 21 bytes: not a multiple of 4
    post = struct.pack(">I", 0x00030000) + b"\0" * 28
    old_gasp = struct.pack(">HHHHHH", 1, 2, 8, 0x0002, 0xFFFF, 0x000F)
    return head, maxp, hhea, cmap, name, post, old_gasp


def small_fonts():
    head, maxp, hhea, cmap, name, post, old_gasp = fixture_tables()
    # Each directory in the order given, the last body not padded.
    no_gasp = build_font([(b"post", post), (b"head", head), (b"cmap", cmap),
                          (b"OS/2", b"\x00\x04" + b"\x11" * 94), (b"maxp", maxp),
                          (b"hhea", hhea), (b"name", name)], pad_last=False)
    with_gasp = build_font([(b"maxp", maxp), (b"name", name), (b"gasp", old_gasp),
                            (b"head", head), (b"cmap", cmap), (b"post", post)], pad_last=False)
    # A table of 5 MiB: its block is large enough for the 2 MiB page advice.
    large = build_font([(b"maxp", maxp), (b"glyf", bytes(range(251)) * (5 * 4177 + 1)),
                        (b"head", head)], pad_last=False)
    # Two members sharing head, cmap and name; one has a gasp table.
    collection = build_collection([
        [(b"head", head), (b"cmap", cmap), (b"name", name), (b"maxp", maxp)],
        [(b"name", name), (b"gasp", old_gasp), (b"head", head), (b"cmap", cmap),
         (b"post", post)]])
    return [("built-no-gasp", no_gasp), ("built-old-gasp", with_gasp), ("built-large", large),
            ("built-collection", collection)]


# ---------------------------------------------------------------- running

class Fault(collections.namedtuple("Fault", "name action when call")):
    """Injects `action` (error=E or retval=0) into call number `when` ("N" or
    "N+") of syscall `name`, counted from process start; `call` is that
    call's text in the traced clean run."""

    def spec(self):
        return "inject=%s:%s:when=%s" % (self.name, self.action, self.when)

    def errno(self):
        return self.action[len("error="):] if self.action.startswith("error=") else None


Case = collections.namedtuple("Case", "fixture stage faults baseline")
# baseline: (exit status, stdout) of the same run without the last fault.


def named_while_written(case):
    """Whether the run's new file had its temporary name while it was
    written: a fallback stage, or the unnamed-file open refused with an errno
    that sends the run to a file made under a temporary name."""
    return case.stage.startswith("fallback") or any(
        f.name == "openat" and f.call is not None and "O_TMPFILE" in f.call
        and f.errno() in FALLBACK_ERRNOS for f in case.faults)


def strace_command(log, faults, trace_names, binary, args=(FONT,)):
    cmd = ["strace", "-qq", "-o", log, "-e", "trace=" + ",".join(sorted(trace_names)),
           "-e", "signal=none"]
    for fault in faults:
        cmd += ["-e", fault.spec()]
    return cmd + [binary] + list(args)


def run_in_folder(cmd, folder):
    proc = subprocess.Popen(cmd, cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
        return proc.returncode, out, err, False
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return proc.returncode, out, err, True


def fresh_folder(scratch, original):
    run_dir = tempfile.mkdtemp(dir=scratch)
    work = os.path.join(run_dir, "work")
    os.mkdir(work)
    with open(os.path.join(work, FONT), "wb") as f:
        f.write(original)
    os.chmod(os.path.join(work, FONT), ORIGINAL_MODE)
    return run_dir, work


def folder_state(work):
    state = {}
    for entry in sorted(os.listdir(work)):
        path = os.path.join(work, entry)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                state[entry] = f.read()
        else:
            state[entry] = None
    return state


def folder_facts(work):
    """(mode, link count, has an access ACL) of every entry of `work`."""
    facts = {}
    for entry in os.listdir(work):
        path = os.path.join(work, entry)
        info = os.lstat(path)
        try:
            os.getxattr(path, ACCESS_ACL, follow_symlinks=False)
            acl = True
        except OSError:
            acl = False
        facts[entry] = (info.st_mode & 0o7777, info.st_nlink, acl)
    return facts


def parse_trace(path):
    """(name, text) of every call line of an strace log."""
    calls = []
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = CALL_RE.match(line)
            if m and "resumed>" not in line:
                calls.append((m.group(1), m.group(1) + "(" + m.group(2)))
    return calls


def first_argument(call_text):
    inside = call_text[call_text.index("(") + 1:]
    return re.split(r"[,)]", inside, maxsplit=1)[0]


# ---------------------------------------------------------------- checks

REPORT_RE = re.compile(rb"Exception (EInOutError|EOutOfMemory) in module (.+) at [0-9A-F]{8}\.\n"
                       rb"([^\r\n]*\.)\r\n")


def expected_message(fault):
    """The message a report caused by `fault` must carry, or None when any
    message will do."""
    if fault.name in MEMORY:
        return OUT_OF_MEMORY
    if fault.action == "retval=0":
        if fault.name in READS:
            return "Read beyond end of file."
        if fault.name in WRITES:
            return "Disk full."
        return None
    return MESSAGE_OF_ERRNO.get(fault.errno())


def landing_problems(faults, injected):
    """The harness's own problems: a fault aimed at a call of the clean run
    that never landed, or landed on another call (told by its first
    argument, where that is a number or a constant). Faults that together
    stand for memory running out (brk and mmap each failing from some call
    on) need only one of them to land: the first to come may end the run
    before the other's call."""
    problems = []
    together = len(faults) > 1 and all(f.when.endswith("+") for f in faults)
    any_landed = any(line.startswith(f.name + "(") for f in faults for line in injected)
    for f in faults:
        if f.call is None:
            continue  # a fault on calls that may or may not come
        hits = [line for line in injected if line.startswith(f.name + "(")]
        if not hits:
            if not (together and any_landed):
                problems.append(("harness: the fault never landed", f.spec()))
        elif (re.fullmatch(r"-?\d+|[A-Z_]+", first_argument(f.call))
              and first_argument(hits[0]) != first_argument(f.call)):
            problems.append(("harness: the fault landed on another call",
                             "%s instead of %s" % (hits[0][:60], f.call[:60])))
    return problems


def check_run(case, status, out, err, timed_out, state, facts, injected, fixtures, module):
    original, expected = fixtures[case.fixture]
    problems = []
    fault = case.faults[-1]
    backups = [n for n in state if BACKUP_RE.fullmatch(n)]
    temporaries = [n for n in state if TEMPORARY_RE.fullmatch(n)]
    others = [n for n in state if n != FONT and n not in backups and n not in temporaries]

    problems += landing_problems(case.faults, injected)
    # A fault in the write of the report to fd 1 may cost the report (an
    # EINTR there is held to the EINTR rule below instead).
    report_write_failed = any(
        re.match(r"(write|writev|pwrite64|pwritev2?)\(1,", line) and "= -1 EINTR" not in line
        for line in injected)

    killed = fault.action == "signal=KILL"
    if killed:
        # Killed at that call: whatever the run had done by then, the name
        # holds the original, nothing or the new font (checked below), and
        # the original is somewhere.
        if not timed_out and status != -signal.SIGKILL:
            problems.append(("not killed by the injected SIGKILL", "exit %s" % status))
        if state.get(FONT) != original and not any(state[n] == original for n in backups):
            problems.append(("killed and the original bytes are lost", ""))
    elif timed_out:
        problems.append(("did not end within %d s" % RUN_TIMEOUT, ""))
    elif status < 0:
        problems.append(("killed by " + signal.Signals(-status).name, ""))
    if err:
        problems.append(("wrote to stderr", repr(err[:200])))
    if others:
        problems.append(("other names in the folder", " ".join(others)))
    # The font's name holds the original, nothing, or the complete new font:
    # never an empty or partial file, whatever failed.
    if FONT in state and state[FONT] not in (original, expected):
        problems.append(("the font's name holds neither the original nor the new font",
                         "not a file" if state[FONT] is None else "%d bytes" % len(state[FONT])))
    # The original back at the font's name, the run not killed: nothing was
    # moved, or the move was taken back whole, so that is its only name.
    if not killed and not timed_out and state.get(FONT) == original:
        if backups:
            problems.append(("the original is at its name and a backup name is left",
                             " ".join(backups)))
        if facts[FONT][1] != 1:
            problems.append(("the original at its name has %d links" % facts[FONT][1], ""))
    # A temporary name is left only where its removal itself was failed or
    # the run was killed, one at most. It holds the complete new font, with
    # no more access than the original's; or, where the new file was made
    # under that name, the unfinished file, which only its owner may read.
    removal_failed = any(line.startswith("unlinkat(") for line in injected) or killed
    if len(temporaries) > 1:
        problems.append(("more than one temporary name", " ".join(temporaries)))
    for name in temporaries:
        mode, _, acl = facts[name]
        access = "mode %o%s" % (mode, ", an ACL" if acl else "")
        if not removal_failed:
            problems.append(("a temporary name was left", name))
        elif state[name] == expected:
            if mode & ~ORIGINAL_MODE or acl:
                problems.append(("a temporary name holds the new font with more access "
                                 "than the original's", access))
        elif not named_while_written(case):
            problems.append(("a temporary name holds an incomplete font", name))
        elif mode & 0o077 or acl:
            problems.append(("the unfinished new file is open to others", access))
    if not timed_out and status == 0 and not killed:
        if out:
            problems.append(("exit 0 with output on stdout", repr(out[:200])))
        if state.get(FONT) != expected:
            problems.append(("exit 0 but FONT does not hold the expected bytes",
                             "missing" if state.get(FONT) is None else "%d bytes" % len(state[FONT])))
        if not any(state[n] == original for n in backups):
            problems.append(("exit 0 but the original is under no backup name", ""))
    elif not timed_out and status == 1 and not killed:
        m = REPORT_RE.fullmatch(out)
        if not (m or (out == b"" and report_write_failed)):
            problems.append(("exit 1 without the two-line report", repr(out[:300])))
        if m:
            kind, name, message = (g.decode(errors="replace") for g in m.groups())
            if name != module:
                problems.append(("report names module %r" % name, ""))
            if (kind == "EOutOfMemory") != (message == OUT_OF_MEMORY):
                problems.append(("report class does not fit its message", kind + ": " + message))
            want = expected_message(fault) if case.baseline[0] == 0 else None
            if case.stage == "allocation":
                want = OUT_OF_MEMORY
            if want is not None and message != want:
                problems.append(("report says %r, not %r" % (message, want), ""))
            if case.baseline[0] == 1 and out != case.baseline[1]:
                problems.append(("a fault in the report path changed the report",
                                 "%r instead of %r" % (out, case.baseline[1])))
        if state.get(FONT) != original and not any(state[n] == original for n in backups):
            problems.append(("exit 1 and the original bytes are lost", ""))
    elif not timed_out and status > 0 and not killed:
        problems.append(("exit status %d" % status, ""))

    if (fault.errno() == "EINTR" and fault.name in EINTR_RETRIED and not timed_out
            and (status, out) != case.baseline):
        problems.append(("EINTR not retried", "exit %s, stdout %r" % (status, out[:120])))
    if fault.name in HARMLESS and not killed and not timed_out and (status, out) != case.baseline:
        problems.append(("a failed %s changed the outcome" % fault.name,
                         "exit %s, stdout %r" % (status, out[:120])))
    return problems


def injected_calls(log, faults):
    """The calls of strace's `log` that a fault was injected into; an
    injected signal (the last fault) shows as a call that never returned."""
    if not os.path.exists(log):
        return []
    killing = faults[-1].action.startswith("signal=")
    with open(log, errors="replace") as f:
        return [line.strip() for line in f if line.rstrip().endswith("(INJECTED)")
                or (killing and line.rstrip().endswith("= ?"))]


def execute(case, binary, scratch, fixtures, module):
    original = fixtures[case.fixture][0]
    run_dir, work = fresh_folder(scratch, original)
    log = os.path.join(run_dir, "strace.log")
    cmd = strace_command(log, case.faults, {f.name for f in case.faults}, binary)
    status, out, err, timed_out = run_in_folder(cmd, work)
    state = folder_state(work)
    facts = folder_facts(work)
    injected = injected_calls(log, case.faults)
    problems = check_run(case, status, out, err, timed_out, state, facts, injected, fixtures,
                         module)
    shutil.rmtree(run_dir, ignore_errors=True)
    listing = ["%s (%s)" % (n, "not a file" if b is None else
                            "original" if b == original else
                            "expected" if b == fixtures[case.fixture][1] else "%d bytes" % len(b))
               for n, b in state.items()]
    return case, status, out, err, listing, problems


# ---------------------------------------------------------------- planning

def trace_all(binary, scratch, original, faults=()):
    """Traces a whole run (with `faults` injected): its calls, exit status, stdout."""
    run_dir, work = fresh_folder(scratch, original)
    log = os.path.join(run_dir, "trace.log")
    cmd = ["strace", "-f", "-qq", "-o", log, "-e", "trace=all"]
    for fault in faults:
        cmd += ["-e", fault.spec()]
    status, out, err, timed_out = run_in_folder(cmd + [binary, FONT], work)
    calls = parse_trace(log)
    shutil.rmtree(run_dir, ignore_errors=True)
    if timed_out or err:
        raise SystemExit("fault_injection: traced run failed: %r %r" % (cmd, err))
    return calls, status, out


def numbered(calls):
    """Each call with its number among the calls of the same name (from 1)."""
    seen = collections.Counter()
    result = []
    for name, text in calls:
        seen[name] += 1
        result.append((name, seen[name], text))
    return result


def after_marker(calls):
    for i, (_, text) in enumerate(calls):
        if MARKER_RE.match(text):
            return i
    raise SystemExit("fault_injection: no fcntl(0, F_GETFD) or rt_sigaction(SIGXFSZ) "
                     "marks the start of main() in the traced run")


def faults_for_call(name, number, text):
    if name in NEVER:
        return []
    if name == "brk":
        # The kernel's brk never returns an error: it leaves the break where it
        # was, which glibc sees as a break below the one asked for. error=E
        # would hand glibc a break of -E, which it takes for success. 0 is the
        # faithful failure.
        return [Fault(name, "retval=0", str(number), text)]
    faults = [Fault(name, "error=" + e, str(number), text) for e in ERRNOS]
    if name in READS or name in WRITES:
        faults.append(Fault(name, "retval=0", str(number), text))
    return faults


def allocation_faults(calls, start):
    """From every brk or mmap call after `start` on: that call and every later
    one of its name fail, and also both names together, as when memory runs
    out."""
    sets = []
    memory_calls = [c for c in calls[start:] if c[0] in ("brk", "mmap")]
    action = {"brk": "retval=0", "mmap": "error=ENOMEM"}
    for name, number, text in memory_calls:
        sets.append((Fault(name, action[name], "%d+" % number, text),))
    for i, (name, number, text) in enumerate(memory_calls):
        together = []
        for other in ("brk", "mmap"):
            later = [c for c in memory_calls[i:] if c[0] == other]
            if later:
                together.append(Fault(other, action[other], "%d+" % later[0][1], later[0][2]))
            else:
                # None left in the clean run; any that the failure brings fails too.
                total = max([c[1] for c in calls if c[0] == other] + [0])
                together.append(Fault(other, action[other], "%d+" % (total + 1), None))
        if len(together) == 2:
            sets.append(tuple(together))
    return sets


def plan(binary, scratch, fixtures, out):
    cases = []
    for fixture, (original, expected) in fixtures.items():
        calls, status, stdout = trace_all(binary, scratch, original)
        if status != 0 or stdout:
            raise SystemExit("fault_injection: traced clean run of %s: exit %s, %r"
                             % (fixture, status, stdout))
        calls = numbered(calls)
        start = after_marker([(n, t) for n, _, t in calls])
        own = [c for c in calls[start:] if c[0] not in NEVER]
        per_name = collections.Counter(c[0] for c in own)
        out.append("%s: %d calls after main() starts: %s" % (
            fixture, len(own), ", ".join("%s %d" % kv for kv in sorted(per_name.items()))))
        problems = call_problems([(n, t) for n, _, t in own], PLAIN_RUN_CALLS)
        if problems:
            raise SystemExit("fault_injection: the plain run of %s makes other calls than the "
                             "ones listed (PLAIN_RUN_CALLS): %s" % (fixture, "; ".join(problems)))
        for name, number, text in own:
            for fault in faults_for_call(name, number, text):
                cases.append(Case(fixture, "single", (fault,), (0, b"")))
        for faults in allocation_faults(calls, start):
            cases.append(Case(fixture, "allocation", faults, (0, b"")))
        # SIGKILL at every call in turn: no failure route runs, so only the
        # order of the steps keeps the font's name whole.
        for name, number, text in own:
            cases.append(Case(fixture, "kill", (Fault(name, "signal=KILL", str(number), text),),
                              (0, b"")))
        # The report path: a first fault in each stage of the run (the move,
        # the reading, the writing), then every call the failure makes after
        # it failed in turn.
        first = {}
        for name, number, text in own:
            first.setdefault(name, (number, text))
        stage_faults = []
        if "renameat2" in first:
            stage_faults.append(Fault("renameat2", "error=EACCES", str(first["renameat2"][0]),
                                      first["renameat2"][1]))
        for name in ("read", "pread64"):
            if name in first:
                stage_faults.append(Fault(name, "error=EIO", str(first[name][0]), first[name][1]))
                break
        # The rename that publishes the new font: its failure removes the
        # run's temporary name, and that removal is failed in turn.
        if "renameat" in first:
            stage_faults.append(Fault("renameat", "error=EIO", str(first["renameat"][0]),
                                      first["renameat"][1]))
        # The last call of the writing; one named other than "write" if there
        # is one, since the report's own write is failed in turn after it.
        writing = [c for c in own if c[0] in WRITES | {"lseek"}]
        writing.sort(key=lambda c: c[0] != "write")
        if writing:
            name, number, text = writing[-1]
            stage_faults.append(Fault(name, "error=EIO", str(number), text))
        for primary in stage_faults:
            cases += report_cases(binary, scratch, fixture, original, (), primary, "report", out)
        cases += fallback_cases(binary, scratch, fixture, original, own, out)
    return cases


def report_cases(binary, scratch, fixture, original, forced, primary, stage, out):
    """The report path after `primary` (with the faults `forced` too): every
    call the failure makes after it, failed in turn."""
    traced, p_status, p_stdout = trace_all(binary, scratch, original, forced + (primary,))
    traced = numbered(traced)
    hit = [i for i, c in enumerate(traced)
           if c[0] == primary.name and c[2].endswith("(INJECTED)")]
    if p_status != 1 or not hit:
        raise SystemExit("fault_injection: %s on %s did not fail the run (exit %s)"
                         % (primary.spec(), fixture, p_status))
    report_calls = [c for c in traced[hit[0] + 1:] if c[0] not in NEVER]
    out.append("%s: %safter %s: %s" % (
        fixture, "fallbacks forced, " if forced else "", primary.spec(),
        ", ".join(c[2].split("(")[0] + "#%d" % c[1] for c in report_calls)))
    taken = {f.name for f in forced + (primary,)}
    cases = []
    for name, number, text in report_calls:
        if name in taken:
            continue  # strace takes one fault per syscall name
        for fault in faults_for_call(name, number, text):
            cases.append(Case(fixture, stage, forced + (primary, fault), (1, p_stdout)))
    return cases


def fallback_cases(binary, scratch, fixture, original, own, out):
    """The cases again where the file system has neither RENAME_NOREPLACE nor
    unnamed files: renameat2 fails with EINVAL and the unnamed-file open with
    EOPNOTSUPP, so the move links and unlinks and the new file is made, and
    written, under its temporary name."""
    moves = [c for c in own if c[0] == "renameat2"]
    unnamed = [c for c in own if c[0] == "openat" and "O_TMPFILE" in c[2]]
    if not moves or not unnamed:
        raise SystemExit("fault_injection: %s: no renameat2 or no O_TMPFILE open in the "
                         "clean run" % fixture)
    _, unnamed_number, unnamed_text = unnamed[0]
    forced = (Fault("renameat2", "error=EINVAL", str(moves[0][1]), moves[0][2]),
              Fault("openat", "error=EOPNOTSUPP", str(unnamed_number), unnamed_text))
    calls, status, stdout = trace_all(binary, scratch, original, forced)
    calls = numbered(calls)
    # From the move on: a fault before it ends the run as in the single stage.
    move = [i for i, c in enumerate(calls) if c[0] == "renameat2"]
    fallback = [c for c in calls[move[0]:] if c[0] not in NEVER] if move else []
    # Those faults may or may not be reached: an earlier fault ends the run.
    forced = tuple(f._replace(call=None) for f in forced)
    texts = [t for _, _, t in fallback]
    linked = any(t.startswith(("linkat(", "link(")) and '"%s"' % FONT in t for t in texts)
    unlinked = any(t.startswith(("unlinkat(", "unlink(")) and '"%s"' % FONT in t for t in texts)
    made_named = any(t.startswith("openat(") and "O_CREAT" in t and TEMPORARY_RE.search(t)
                     for t in texts)
    if status != 0 or stdout or not (linked and unlinked and made_named):
        raise SystemExit("fault_injection: %s with the fallbacks forced: exit %s, %r, link and "
                         "unlink %s, temporary file made %s"
                         % (fixture, status, stdout, linked and unlinked, made_named))
    out.append("%s: fallbacks forced: %d calls from the move on" % (fixture, len(fallback)))
    cases = []
    for name, number, text in fallback:
        if name in ("renameat2", "openat"):
            continue  # strace takes one fault per syscall name
        for fault in faults_for_call(name, number, text):
            cases.append(Case(fixture, "fallback", forced + (fault,), (0, b"")))
        cases.append(Case(fixture, "fallback kill",
                          forced + (Fault(name, "signal=KILL", str(number), text),), (0, b"")))
    # The temporary file's own creation, the openat after the unnamed-file
    # open, failed with it: EINVAL is the one errno that sends the run there
    # and then fails it.
    cases.append(Case(fixture, "fallback", (forced[0], Fault(
        "openat", "error=EINVAL", "%d..%d" % (unnamed_number, unnamed_number + 1),
        unnamed_text)), (0, b"")))
    # The report path of the writing and of the new file's flush, where the
    # failure removes a temporary name that the file had while written.
    writing = [c for c in fallback if c[0] in WRITES | {"lseek"}]
    writing.sort(key=lambda c: c[0] != "write")
    flushes = [c for c in fallback if c[0] == "fsync"]
    for name, number, text in writing[-1:] + flushes[:1]:
        cases += report_cases(binary, scratch, fixture, original, forced,
                              Fault(name, "error=EIO", str(number), text), "fallback report", out)
    return cases


def call_problems(calls, expected):
    """How the calls of a clean run (from main() on) differ from `expected`,
    the count of each name but the reads, the writes and the memory calls
    (a name not listed is expected 0 times); empty when they do not."""
    counted = collections.Counter(
        name for name, text in calls
        if name not in NEVER | READS | WRITES | MEMORY
        and not (name == "getrandom" and LIBRARY_RANDOM_RE.match(text)))
    return ["%s %d, expected %d" % (name, counted[name], expected.get(name, 0))
            for name in sorted(set(counted) | set(expected))
            if counted[name] != expected.get(name, 0)]


def counting_check(binary, scratch, original):
    """strace counts when=N per syscall name from process start, the loader's
    calls included: the marker's own number must land on the marker."""
    calls = numbered(trace_all(binary, scratch, original)[0])
    name, number, text = calls[after_marker([(n, t) for n, _, t in calls])]
    run_dir, work = fresh_folder(scratch, original)
    log = os.path.join(run_dir, "count.log")
    fault = Fault(name, "error=EIO", str(number), text)
    run_in_folder(strace_command(log, [fault], {name}, binary), work)
    injected = [c for c in parse_trace(log) if c[1].endswith("(INJECTED)")]
    shutil.rmtree(run_dir, ignore_errors=True)
    if len(injected) != 1 or not MARKER_RE.match(injected[0][1]):
        raise SystemExit("fault_injection: when=%s of %s did not land on the marker: %r"
                         % (number, name, injected))


# ---------------------------------------------------------------- option runs

# Three fonts in one folder, one option run over them: a font of 200 KiB
# (its bytes are mapped, and the fonts after it are read into that block), a font
# cut short that fails by itself, and a collection. Their calls follow one
# another in one trace, so every call of the run is failed in turn, and
# killed, with the other fonts' work on either side of it.
OPTION_FONTS = ("a.ttf", "b.ttf", "c.ttf")
OPTION_ARGS = ("--symmetric",) + OPTION_FONTS
OPTION_FIXTURE = "option run"
# The message of each font that fails in a clean run.
CLEAN_FAILURES = {"b.ttf": "Read beyond end of file."}
# One sound font rewritten with --no-backup: the backup goes only once the
# new font has the font's name and is on disk.
NO_BACKUP_ARGS = ("--no-backup", "--symmetric", FONT)
NO_BACKUP_FIXTURE = "without a backup"

# The calls that mark a font's steps in a trace: its folder opened (the
# first call of its part), the end of the look (the font opened through
# /proc, for reading and writing, or for reading where that was refused: a
# failure up to there leaves a run that never held the font), its line
# written.
FOLDER_OPEN_RE = re.compile(r'openat\(AT_FDCWD, "\.", [^)]*O_DIRECTORY')
LOOK_END_RE = re.compile(r'openat\(AT_FDCWD, "/proc/self/fd/\d+", O_(?:RDONLY|RDWR)')
TEXT_WRITE_RE = re.compile(r'write\(1, "([^":]+): ')
JSON_WRITE_RE = re.compile(r'write\(1, "\{\\"name\\": \\"([^"\\]+)\\"')
# A line of text: "NAME: done" (and a note in parentheses), or "NAME:
# failed: MESSAGE." (and a hint in parentheses, a reason) with where the
# font is ("The font is unchanged." or "The font is under BACKUP.", or
# nothing where the run never held the font or failed after naming the new
# one) and the code location.
TEXT_LINE_RE = re.compile(
    rb"([^:\n]+): (?:(done)(?: \([^\n]*\))?|failed: ([^\n]*?\.)(?: \([^\n]*?\))?"
    rb"(?: (?!The font is )[^\n]*?\.)?"
    rb"(?: The font is (unchanged|under ([^\n]+?)|unchanged, and also under ([^\n]+?))\.)?"
    rb" \(at [0-9A-F]{8}\))\n")
JSON_FAILURE_KEYS = {"code", "message", "hint", "reason", "location"}


def backup_name(name):
    """The backup name of `name` in a folder that holds no backup yet."""
    return name + ".$00"


def step_patterns(name):
    """The successful calls that make the backup name of font `name` (its
    hard link, or the move: renameat2, or the link of a move by link and
    unlink), complete a move (renameat2, or the unlink of the font's name),
    give the new font the name, and remove the backup."""
    n, b = re.escape(name), re.escape(name) + r"\.\$[0-9A-F]{2}"
    return {
        "backed_up": re.compile(r'(linkat|renameat2)\(\d+, "%s", \d+, "%s", [^)]*\)\s+= 0$' % (n, b)),
        "moved": re.compile(r'(renameat2\(\d+, "%s", \d+, "%s", [^)]*\)|unlinkat\(\d+, "%s", 0\))'
                            r'\s+= 0$' % (n, b, n)),
        "named": re.compile(r'renameat\(\d+, "\.gaspall-[A-Za-z0-9]{12}", \d+, "%s"\)\s+= 0$' % n),
        "removed": re.compile(r'unlinkat\(\d+, "%s", 0\)\s+= 0$' % b),
    }


def option_fonts():
    head, maxp, _, cmap, name, post, old_gasp = fixture_tables()
    mapped = build_font([(b"maxp", maxp), (b"glyf", bytes(range(251)) * 800),
                         (b"head", head), (b"name", name)], pad_last=False)
    # The directory promises six tables; the file ends inside it.
    cut = build_font([(b"maxp", maxp), (b"name", name), (b"gasp", old_gasp), (b"head", head),
                      (b"cmap", cmap), (b"post", post)])[:100]
    collection = dict(small_fonts())["built-collection"]
    return {"a.ttf": mapped, "b.ttf": cut, "c.ttf": collection}


class OptionSetup(collections.namedtuple(
        "OptionSetup", "fixture stage originals args forced move_route json root unnamed")):
    """One way of making an option run: its fonts (name -> original bytes,
    in the order given), its arguments, faults forced in every run (calls
    None: they may or may not come), whether the backup is made by a move
    because its hard link is refused, --json, the folder the runs' folders
    are made in (the temporary directory or a fuse2fs mount), and whether
    that file system makes unnamed files."""

    @property
    def no_backup(self):
        return "--no-backup" in self.args

    def command_args(self):
        return (("--json",) if self.json else ()) + tuple(self.args)


OptionLine = collections.namedtuple("OptionLine", "name done message place backup raw")
# place: "unchanged", "under" or None (a text line that says nothing, and
# every JSON line); backup: the backup a text line names, or JSON's "backup".


# The one line on standard error that ends a run of several fonts.
SUMMARY_WRITE_RE = re.compile(r'write\(2, "\d+ fonts: ')
SUMMARY_RE_ANY = re.compile(rb"\d+ fonts: (\d+ [a-z ]+, ){5}\d+ skipped\n")


def summary_of(count, done):
    """The summary of a run of `count` fonts, `done` of them done and the
    others failed (the only verdicts of these runs); none for one font."""
    if count < 2:
        return b""
    return ("%d fonts: %d done, 0 ok, 0 kept, 0 would change, %d failed, 0 skipped\n"
            % (count, done, count - done)).encode()


def parse_option_line(raw, json_mode):
    """The line `raw` of an option run's output, or None where it has not
    the shape of one."""
    if json_mode:
        try:
            obj = json.loads(raw.decode("utf-8"))
        except ValueError:
            return None
        if (not raw.endswith(b"\n") or not isinstance(obj, dict) or "backup" not in obj
                or not isinstance(obj.get("name"), str)):
            return None
        failure = obj.get("failure", False)
        if obj.get("verdict") == "done" and failure is None:
            return OptionLine(obj["name"], True, None, None, obj["backup"], raw)
        if (obj.get("verdict") == "failed" and isinstance(failure, dict)
                and set(failure) == JSON_FAILURE_KEYS and isinstance(failure["message"], str)):
            return OptionLine(obj["name"], False, failure["message"], None, obj["backup"], raw)
        return None
    m = TEXT_LINE_RE.fullmatch(raw)
    if not m:
        return None
    name = m.group(1).decode()
    if m.group(2):
        return OptionLine(name, True, None, None, None, raw)
    # "unchanged, and also under BACKUP": the font as it was, and a second
    # name of it that could not be taken back (two faults).
    also = m.group(6)
    place = (None if m.group(4) is None else "unchanged" if m.group(4) == b"unchanged" or also
             else "under")
    backup = also or m.group(5)
    return OptionLine(name, False, m.group(3).decode(), place,
                      backup.decode() if backup else None, raw)


class OptionPlan(object):
    """An option run's setup, the new fonts, and its clean trace (with the
    setup's forced faults): where each font's part starts, where its look
    ends, where its line is written, and where its backup name is made, the
    move completed, the new font named and the backup removed."""

    def __init__(self, setup, expected, calls, out, status):
        self.setup = setup
        self.fonts = tuple(setup.originals)
        self.originals = setup.originals
        self.expected = expected            # name -> the new font (or the original)
        self.calls = calls                  # (name, number, text) of the clean trace
        self.out, self.status = out, status
        self.lines = out.splitlines(keepends=True)
        write_re = JSON_WRITE_RE if setup.json else TEXT_WRITE_RE
        self.starts, self.look_ends, self.writes = [], [], []
        self.steps = {step: {} for step in ("backed_up", "moved", "named", "removed")}
        patterns = {name: step_patterns(name) for name in self.fonts}
        for i, (_, _, text) in enumerate(calls):
            if FOLDER_OPEN_RE.match(text):
                self.starts.append(i)
            elif LOOK_END_RE.match(text) and len(self.look_ends) < len(self.starts):
                self.look_ends.append(i)
            m = write_re.match(text)
            if m:
                self.writes.append(i)
            for name in self.fonts:
                for step, pattern in patterns[name].items():
                    if name not in self.steps[step] and pattern.match(text):
                        self.steps[step][name] = i
        self.rewritten = [n for n in self.fonts if expected[n] != self.originals[n]]
        self.backed_up, self.named = self.steps["backed_up"], self.steps["named"]
        self.removed = self.steps["removed"]
        # A move is complete at its renameat2, or at the unlink that ends a
        # move by link and unlink; a hard link is never a move.
        self.moved = {n: i for n, i in self.steps["moved"].items() if setup.move_route}
        counts = {len(self.starts), len(self.look_ends), len(self.writes), len(self.fonts)}
        ordered = all(self.starts[j] < self.look_ends[j] < self.writes[j]
                      for j in range(len(self.fonts))) if len(counts) == 1 else False
        steps_right = (sorted(self.backed_up) == sorted(self.named) == sorted(self.rewritten)
                       and all(self.backed_up[n] < self.named[n] for n in self.rewritten)
                       and set(self.moved) <= set(self.rewritten)
                       and bool(self.moved) == setup.move_route
                       and sorted(self.removed) == (sorted(self.rewritten) if setup.no_backup
                                                    else []))
        if len(counts) != 1 or not ordered or not steps_right:
            raise SystemExit("fault_injection: %s: the trace does not show each font opened, "
                             "looked at and its line written, and each rewritten font backed up "
                             "(%s), named%s: starts %r, looks %r, lines %r, steps %r" % (
                                 setup.stage, "moved" if setup.move_route else "linked",
                                 " and its backup removed" if setup.no_backup else "",
                                 self.starts, self.look_ends, self.writes, self.steps))

    def font_at(self, at):
        """The font whose part of the run the call at `at` belongs to, while
        its line is not yet written; None before the first font and after a
        font's line."""
        for j, name in enumerate(self.fonts):
            if self.starts[j] <= at <= self.writes[j]:
                return j
        return None

    def untouched(self, name):
        return {name: self.originals[name]}

    def linked(self, name):
        """The font under its name and, the same file, its backup name."""
        return {name: self.originals[name], backup_name(name): self.originals[name]}

    def under_backup(self, name):
        return {backup_name(name): self.originals[name]}

    def named_state(self, name):
        """The new font named, the original under the backup name."""
        return {name: self.expected[name], backup_name(name): self.originals[name]}

    def clean(self, name):
        if name not in self.named:
            return self.untouched(name)
        if self.setup.no_backup:
            return {name: self.expected[name]}
        return self.named_state(name)

    def states_when_killed(self, j, at):
        """The files font j may be left with by a kill at the call at `at`
        (the calls before it made, that one not)."""
        name = self.fonts[j]
        if at >= self.writes[j]:
            return [self.clean(name)]
        if name not in self.named or at <= self.backed_up[name]:
            return [self.untouched(name)]
        if at <= self.named[name]:
            # Between the move and the naming: the one time the font's name
            # may be empty, and only where the backup is a move.
            if name in self.moved and at > self.moved[name]:
                return [self.under_backup(name)]
            return [self.linked(name)]
        if self.setup.no_backup and at > self.removed[name]:
            return [{name: self.expected[name]}]
        return [self.named_state(name)]


def option_folder(root, originals):
    run_dir = tempfile.mkdtemp(dir=root)
    work = os.path.join(run_dir, "work")
    os.mkdir(work)
    for name, data in originals.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(work, name), ORIGINAL_MODE)
    return run_dir, work


def option_trace(binary, setup, faults):
    """The option run of `setup` traced whole with `faults`: its numbered
    calls, exit status, stdout and folder."""
    run_dir, work = option_folder(setup.root, setup.originals)
    log = os.path.join(run_dir, "trace.log")
    cmd = ["strace", "-f", "-qq", "-o", log, "-e", "trace=all"]
    for fault in faults:
        cmd += ["-e", fault.spec()]
    status, out, err, timed_out = run_in_folder(cmd + [binary] + list(setup.command_args()), work)
    calls = parse_trace(log)
    state = folder_state(work)
    shutil.rmtree(run_dir, ignore_errors=True)
    if timed_out or (err and not SUMMARY_RE_ANY.fullmatch(err)):
        raise SystemExit("fault_injection: %s: traced option run failed: %r" % (setup.stage, err))
    return numbered(calls), status, out, state


def option_expected(binary, scratch, originals, args):
    """The new fonts of an option run without faults, without strace and
    under it (which must agree): name -> bytes, the original where the
    font is not rewritten."""
    results = []
    for cmd in ([binary] + list(args),
                strace_command(os.path.join(scratch, "quiet.log"), [], {"none"}, binary, args)):
        run_dir, work = option_folder(scratch, originals)
        status, out, err, timed_out = run_in_folder(cmd, work)
        state = folder_state(work)
        shutil.rmtree(run_dir)
        parsed = [parse_option_line(line, "--json" in args)
                  for line in out.splitlines(keepends=True)]
        done = sum(1 for p in parsed if p is not None and p.done)
        if timed_out or err != summary_of(len(originals), done) or status not in (0, 1):
            raise SystemExit("fault_injection: clean option run %r: exit %s, stdout %r, stderr %r"
                             % (args, status, out, err))
        results.append(state)
    if results[0] != results[1]:
        raise SystemExit("fault_injection: the clean option runs %r disagree" % (args,))
    return {n: results[0].get(n, originals[n]) for n in originals}


def plan_option(binary, setup, expected, out):
    """The plan of `setup`: its clean traced run (with its forced faults),
    which must end with every font as the runs of option_expected left it
    and with the lines a clean run writes."""
    calls, status, stdout, state = option_trace(binary, setup, setup.forced)
    plan = OptionPlan(setup, expected, calls, stdout, status)
    want_state = {}
    for name in plan.fonts:
        want_state.update(plan.clean(name))
    parsed = [parse_option_line(line, setup.json) for line in plan.lines]
    lines_right = None not in parsed and [p.name for p in parsed] == list(plan.fonts) and all(
        p.done == (p.name in plan.rewritten)
        and (p.done or (p.message == CLEAN_FAILURES.get(p.name)
                        and (setup.json or p.place == "unchanged")))
        and (not setup.json or p.backup == (backup_name(p.name) if p.done and not setup.no_backup
                                            else None))
        for p in parsed)
    if (status != (1 if CLEAN_FAILURES.keys() & set(plan.fonts) else 0) or state != want_state
            or not lines_right or not plan.rewritten):
        raise SystemExit("fault_injection: %s: clean traced run: exit %s, stdout %r, folder %s"
                         % (setup.stage, status, stdout, sorted(state)))
    start = after_marker([(n, t) for n, _, t in calls])
    own = [c for c in calls[start:] if c[0] not in NEVER]
    listed = {OPTION_FIXTURE: OPTION_RUN_CALLS, NO_BACKUP_FIXTURE: NO_BACKUP_RUN_CALLS}
    # On the link route with unnamed files, and nothing forced: the calls
    # listed for the run.
    if setup.unnamed and not setup.forced and setup.fixture in listed:
        problems = call_problems([(n, t) for n, _, t in own], listed[setup.fixture])
        if problems:
            raise SystemExit("fault_injection: %s: the clean run makes other calls than the "
                             "ones listed: %s" % (setup.stage, "; ".join(problems)))
    out.append("%s: %d calls after main() starts%s" % (
        setup.stage, len(own), "".join(
            ", %s backed up at %d, named at %d" % (n, plan.backed_up[n] - start,
                                                   plan.named[n] - start)
            for n in plan.rewritten)))
    return plan


# A case of an option run. `at` is the position in the plan's trace of the
# call failed (the first one failed, for a fault on it and all later calls
# of its name; the first of two faults in turn); `baseline` is (exit status,
# stdout, folder) of the run without the last fault.
OptionCase = collections.namedtuple("OptionCase", "fixture stage faults at plan baseline")


def clean_outcome(plan):
    state = {}
    for name in plan.fonts:
        state.update(plan.clean(name))
    return plan.status, plan.out, state


def option_cases(plan, stage, window=None, kills=True, allocation=True):
    """Every call of the plan's run after main() starts (or those at the
    positions `window`) failed with each errno and cut short, and killed;
    memory run out from each brk or mmap on. The calls of a name the setup
    forces a fault on are left out: strace takes one fault per name."""
    setup = plan.setup
    calls = plan.calls
    start = after_marker([(n, t) for n, _, t in calls])
    taken = {f.name for f in setup.forced}
    baseline = clean_outcome(plan)
    cases = []
    for i in range(start, len(calls)):
        name, number, text = calls[i]
        if name in NEVER or name in taken or (window is not None and i not in window):
            continue
        for fault in faults_for_call(name, number, text):
            cases.append(OptionCase(setup.fixture, stage, setup.forced + (fault,), i, plan,
                                    baseline))
        if kills:
            cases.append(OptionCase(setup.fixture, stage + " kill", setup.forced + (
                Fault(name, "signal=KILL", str(number), text),), i, plan, baseline))
    if allocation:
        # Memory running out from a call on: that call and every later one
        # of its name fail (and both names together), for the rest of the run.
        position = {(n, k): i for i, (n, k, _) in enumerate(calls)}
        for faults in allocation_faults(calls, start):
            first = [position[(f.name, int(f.when.rstrip("+")))] for f in faults
                     if (f.name, int(f.when.rstrip("+"))) in position]
            cases.append(OptionCase(setup.fixture, stage + " allocation", setup.forced + faults,
                                    min(first) if first else len(calls), plan, baseline))
    return cases


def backup_window(plan):
    """The calls of each font whose backup is a move (of each rewritten font
    where the backup is a hard link) from its backup on to its line."""
    window = set()
    for name in plan.moved if plan.setup.move_route else plan.rewritten:
        j = plan.fonts.index(name)
        window |= set(range(plan.backed_up[name] - 1, plan.writes[j] + 1))
    return window


def naming_report_cases(binary, plan, stage, out):
    """The naming of the first font failed (renameat: EIO), then every call
    after it in that font's part failed in turn: the taking back of its
    backup (a removed link, or a move back) and the line."""
    setup = plan.setup
    name = plan.rewritten[0]
    at = plan.named[name]
    _, number, text = plan.calls[at]
    primary = Fault("renameat", "error=EIO", str(number), text)
    forced = setup.forced
    calls, status, stdout, state = option_trace(binary, setup, forced + (primary,))
    hit = [i for i, c in enumerate(calls) if c[0] == "renameat" and c[2].endswith("(INJECTED)")]
    if status != 1 or not hit:
        raise SystemExit("fault_injection: %s: %s did not fail the run (exit %s)"
                         % (setup.stage, primary.spec(), status))
    following = [i for i, c in enumerate(calls) if i > hit[0] and FOLDER_OPEN_RE.match(c[2])]
    end = following[0] if following else len(calls)
    taken = {f.name for f in forced + (primary,)}
    after = [calls[i] for i in range(hit[0] + 1, end)
             if calls[i][0] not in NEVER and calls[i][0] not in taken]
    out.append("%s: after %s: %s" % (setup.stage, primary.spec(), ", ".join(
        "%s#%d" % (n, k) for n, k, _ in after)))
    cases = []
    for call_name, call_number, call_text in after:
        for fault in faults_for_call(call_name, call_number, call_text):
            cases.append(OptionCase(setup.fixture, stage, forced + (primary, fault), at,
                                    plan, (status, stdout, state)))
    return cases


def refused_backup_link(binary, setup, expected):
    """The forced fault that refuses the hard link of the first rewritten
    font's backup with EPERM, as a file system without hard links does, so
    that the font is moved aside. Only the first font's: a move by link and
    unlink (where renameat2 refuses RENAME_NOREPLACE, or a fault says it
    does) adds linkat calls, which would shift a later font's number."""
    name = [n for n in setup.originals if expected[n] != setup.originals[n]][0]
    attempt = re.compile(r'linkat\(\d+, "%s", \d+, "%s\.\$[0-9A-F]{2}", 0\)'
                         % (re.escape(name), re.escape(name)))
    found = [k for n, k, t in option_trace(binary, setup, ())[0]
             if n == "linkat" and attempt.match(t)]
    if not found:
        raise SystemExit("fault_injection: %s: no backup link of %s to refuse"
                         % (setup.stage, name))
    return Fault("linkat", "error=EPERM", str(found[0]), None)


def font_files(name, state):
    backup_re = re.compile(re.escape(name) + r"\.\$[0-9A-F]{2}")
    return {n: b for n, b in state.items() if n == name or backup_re.fullmatch(n)}


def option_named_while_written(case):
    """Whether the new file had its temporary name while it was written: on
    a file system without unnamed files, or with their open refused by an
    errno that sends the run to a named file."""
    return not case.plan.setup.unnamed or any(
        f.name == "openat" and f.call is not None and "O_TMPFILE" in f.call
        and f.errno() in FALLBACK_ERRNOS for f in case.faults)


def json_backup_problems(plan, line, state):
    """A JSON line's "backup" against the folder: a name exactly when that
    file exists and holds the original."""
    original = plan.originals[line.name]
    holding = [n for n, b in font_files(line.name, state).items()
               if n != line.name and b == original]
    if line.backup is None and holding:
        return [("%s: \"backup\" is null and %s holds the original" % (line.name, holding[0]), "")]
    if line.backup is not None and state.get(line.backup) != original:
        return [("%s: \"backup\" is %r, which %s" % (
            line.name, line.backup, "is not there" if line.backup not in state
            else "does not hold the original"), "")]
    return []


def font_problems(name, plan, state, facts, may_be_unnamed, line, second_fault=False):
    """What is wrong with the files of font `name` at the end of a run that
    was not killed, whatever became of it: its name holds the original or
    the complete new font (nothing only where `may_be_unnamed`); the
    original is under its name or one backup name (or, without a backup,
    gone where the new font is named and the line says done or was lost);
    where the original is at its name, that is its only name, but after a
    second fault, where its backup link may stay: one file with two names."""
    original, expected = plan.originals[name], plan.expected[name]
    backups = [n for n in font_files(name, state) if n != name]
    problems = []
    if name not in state and not may_be_unnamed:
        problems.append(("nothing is at the name of %s" % name, ", ".join(sorted(state))))
    if name in state and state[name] not in (original, expected):
        problems.append(("%s holds neither its original nor its new font" % name,
                         "not a file" if state[name] is None else "%d bytes" % len(state[name])))
    removed = (plan.setup.no_backup and state.get(name) == expected and not backups
               and (line is None or line.done))
    if state.get(name) != original and not any(state[n] == original for n in backups) and \
            not removed:
        problems.append(("the original of %s is lost" % name, ""))
    if len(backups) > 1:
        problems.append(("%s has more than one backup name" % name, " ".join(backups)))
    if state.get(name) == original:
        if second_fault and font_files(name, state) == plan.linked(name):
            if facts[name][1] != 2:
                problems.append(("%s and its backup are not one file" % name, ""))
            return problems
        if backups:
            problems.append(("%s holds its original and a backup name is left" % name,
                             " ".join(backups)))
        if facts[name][1] != 1:
            problems.append(("the original at %s has %d links" % (name, facts[name][1]), ""))
    return problems


def faulted_font_problems(case, j, line, state, facts, persistent):
    """The font the fault fell on: its line against its files."""
    plan = case.plan
    setup = plan.setup
    name = plan.fonts[j]
    files = font_files(name, state)
    first = case.faults[len(setup.forced)]
    problems = []
    clean_line = parse_option_line(plan.lines[j], setup.json)
    if line is None:
        return problems
    # The naming itself failed (one fault, on the rename that gives the new
    # font the name): the backup is taken back, a link removed or a move
    # undone, and the line says the font is unchanged.
    if (name in plan.named and case.at == plan.named[name] and first is case.faults[-1]
            and first.errno() not in (None, "EINTR")):
        if line.done or files != plan.untouched(name) or (
                line.backup is not None if setup.json else line.place != "unchanged"):
            problems.append(("the naming of %s failed and it is not back as it was, its line "
                             "saying so" % name, "%s: %r" % (", ".join(sorted(files)),
                                                            line.raw[:160])))
    if line.done:
        if not clean_line.done:
            problems.append(("%s says done where the clean run fails it" % name, ""))
        elif line.raw != plan.lines[j]:
            problems.append(("%s says done in another line than the clean run's" % name,
                             repr(line.raw[:160])))
        if files != plan.clean(name):
            problems.append(("%s says done and its files are not the clean run's" % name,
                             ", ".join(sorted(files))))
        elif name in plan.named and facts[name][0] != ORIGINAL_MODE:
            problems.append(("%s says done and the new font has mode %o" % (
                name, facts[name][0]), ""))
        return problems
    want = OUT_OF_MEMORY if persistent else expected_message(first)
    if want is not None and line.message != want and line.raw != plan.lines[j]:
        problems.append(("%s says %r, not %r" % (name, line.message, want), ""))
    if setup.json:
        return problems  # where the font is: its "backup", checked for every line
    pos = case.at
    if line.place == "unchanged":
        # The original at its name; its backup link left beside it only
        # where the naming and the link's removal both failed (two faults).
        second_fault = len(case.faults) - len(setup.forced) > 1
        if line.backup is not None:
            # Its second name left, which the line names.
            if not second_fault or files != plan.linked(name) or \
                    line.backup != backup_name(name):
                problems.append(("%s says it is unchanged and also under %s, and its files are "
                                 "not that" % (name, line.backup), ", ".join(sorted(files))))
        elif files != plan.untouched(name):
            problems.append(("%s says it is unchanged, and its files are not the original alone"
                             % name, ", ".join(sorted(files))))
    elif line.place == "under":
        if line.backup != backup_name(name):
            problems.append(("%s says it is under %r, not its backup name" % (name, line.backup),
                             ""))
        elif files != plan.under_backup(name):
            problems.append(("%s says it is under %s, and its files are not the original there "
                             "alone" % (name, line.backup), ", ".join(sorted(files))))
    else:
        # Nothing said: the run never held the font (a failure up to the end
        # of its look), or the new font has the name (a failure after it).
        never_held = files == plan.untouched(name) and (persistent or pos <= plan.look_ends[j])
        after_naming = name in plan.named and pos > plan.named[name] and \
            files == plan.named_state(name)
        if not (never_held or after_naming):
            problems.append(("%s failed without saying where the font is" % name,
                             ", ".join(sorted(files))))
    return problems


def check_option_run(case, status, out, err, timed_out, state, facts, injected):
    plan = case.plan
    setup = plan.setup
    problems = []
    fault = case.faults[-1]
    killed = fault.action == "signal=KILL"
    persistent = case.stage.endswith("allocation")
    # The font's name goes empty only after a move, and a failed line says
    # so only where the move back failed too: a second fault.
    may_be_unnamed = setup.move_route and len(case.faults) - len(setup.forced) >= 2
    problems += landing_problems(case.faults, injected)
    write_re = JSON_WRITE_RE if setup.json else TEXT_WRITE_RE

    if killed:
        if not timed_out and status != -signal.SIGKILL:
            problems.append(("not killed by the injected SIGKILL", "exit %s" % status))
    elif timed_out:
        problems.append(("did not end within %d s" % RUN_TIMEOUT, ""))
    elif status < 0:
        problems.append(("killed by " + signal.Signals(-status).name, ""))
    # The summary is the last write: checked with the lines below.
    summary_lost = any(SUMMARY_WRITE_RE.match(line) and "= -1 EINTR" not in line
                       for line in injected)

    temporaries = [n for n in state if TEMPORARY_RE.fullmatch(n)]
    known = set(temporaries)
    for name in plan.fonts:
        known |= set(font_files(name, state))
    others = sorted(set(state) - known)
    if others:
        problems.append(("other names in the folder", " ".join(others)))

    # Which font the fault falls on: the others must end as they do without
    # it (a kill leaves those before it done and those after it untouched).
    faulted = plan.font_at(case.at) if case.at < len(plan.calls) else None
    got_lines = out.splitlines(keepends=True)
    parsed = [parse_option_line(line, setup.json) for line in got_lines]
    if killed:
        if err and not SUMMARY_RE_ANY.fullmatch(err):
            problems.append(("wrote to stderr", repr(err[:200])))
        written = [j for j, w in enumerate(plan.writes) if w < case.at]
        want = [plan.lines[j] for j in written]
        may = [want]
        if case.at in plan.writes:
            may.append(want + [plan.lines[plan.writes.index(case.at)]])
        if got_lines not in may:
            problems.append(("killed: stdout is not the lines of the fonts before the kill",
                             "%r instead of %r" % (out[:300], b"".join(want))))
    elif persistent and REPORT_RE.fullmatch(out) and b"\nOut of memory.\r\n" in out:
        # Memory ran out before the first font, as the run sets out: its
        # report, and every font as it was.
        if status != 1:
            problems.append(("out of memory before the first font, exit %s" % status, ""))
        for name in plan.fonts:
            if font_files(name, state) != plan.untouched(name):
                problems.append(("out of memory before the first font, and the files of %s "
                                 "changed" % name, ", ".join(sorted(font_files(name, state)))))
        return problems
    elif not timed_out and status >= 0:
        # Each line names its font, in order; only a failed write of a
        # font's own line may leave it out, and then the exit status is 2.
        lost = set()
        for line in injected:
            m = write_re.match(line)
            if m and "= -1 EINTR" not in line:
                lost.add(m.group(1))
        if None in parsed:
            problems.append(("a line that is no font's line",
                             repr(got_lines[parsed.index(None)][:160])))
        else:
            names = [p.name for p in parsed]
            missing = [n for n in plan.fonts if n not in names]
            if names != [n for n in plan.fonts if n not in missing] or not set(missing) <= lost:
                problems.append(("not one line per font in order", repr(out[:300])))
            want_status = (2 if missing or summary_lost
                           else 1 if any(not p.done for p in parsed) else 0)
            if status != want_status:
                problems.append(("exit status %d, not %d" % (status, want_status), ""))
            # Standard error: the summary of every font, as the lines count
            # them, unless its write failed.
            want_err = (b"" if summary_lost or len(plan.fonts) < 2 else None if missing
                        else summary_of(len(plan.fonts), sum(p.done for p in parsed)))
            if want_err is None:
                if not re.fullmatch(rb"%d fonts: \d+ done, 0 ok, 0 kept, 0 would change, \d+ "
                                    rb"failed, 0 skipped\n" % len(plan.fonts), err):
                    problems.append(("stderr is not the summary", repr(err[:200])))
            elif err != want_err:
                problems.append(("stderr is not the summary", "%r, not %r" % (err[:200], want_err)))
    lines = {p.name: p for p in parsed if p is not None}
    if setup.json:
        for line in lines.values():
            if line.name in plan.originals:
                problems += json_backup_problems(plan, line, state)

    for j, name in enumerate(plan.fonts):
        files = font_files(name, state)
        line = lines.get(name)
        if killed:
            allowed = plan.states_when_killed(j, case.at)
            if files not in allowed:
                problems.append(("killed, and the files of %s are not what the calls before the "
                                 "kill leave" % name, ", ".join(sorted(files))))
            elif files == plan.linked(name) and facts[name][1] != 2:
                problems.append(("killed, and %s and its backup are not one file" % name, ""))
            continue
        problems += font_problems(name, plan, state, facts, may_be_unnamed, line,
                                  len(case.faults) - len(setup.forced) > 1)
        hit = faulted == j or (persistent and (faulted is None or j >= faulted)
                               and case.at <= plan.writes[j])
        if not hit:
            if line is not None and line.raw != plan.lines[j]:
                problems.append(("a fault in another font's part changed the line of " + name,
                                 "%r instead of %r" % (line.raw[:160], plan.lines[j][:160])))
            if files != plan.clean(name):
                problems.append(("a fault in another font's part changed the files of " + name,
                                 ", ".join(sorted(files))))
            continue
        problems += faulted_font_problems(case, j, line, state, facts, persistent)
        if (persistent and line is not None and line.message == OUT_OF_MEMORY
                and files != plan.untouched(name)):
            problems.append(("%s ran out of memory and its files changed" % name,
                             ", ".join(sorted(files))))

    # A temporary name only where its removal was failed or the run was
    # killed: the new font of the font at fault, no more open than the
    # original; or, where the new file had that name while it was written,
    # maybe unfinished, and then open to its owner alone.
    removal_failed = any(line.startswith("unlinkat(") for line in injected) or killed
    if len(temporaries) > 1:
        problems.append(("more than one temporary name", " ".join(temporaries)))
    owner = plan.fonts[faulted] if faulted is not None else None
    for name in temporaries:
        mode, _, acl = facts[name]
        access = "mode %o%s" % (mode, ", an ACL" if acl else "")
        if not removal_failed:
            problems.append(("a temporary name was left", name))
        elif owner is None or owner not in plan.named:
            problems.append(("a temporary name is left where no font was being rewritten", name))
        elif state[name] == plan.expected[owner]:
            if mode & ~ORIGINAL_MODE or acl:
                problems.append(("a temporary name holds the new font with more access than "
                                 "the original's", access))
        elif not option_named_while_written(case):
            problems.append(("a temporary name holds something other than the new font of "
                             "the font at fault", name))
        elif mode & 0o077 or acl:
            problems.append(("the unfinished new file is open to others", access))

    # An EINTR on a call on a file or a name is retried, and a failed munmap
    # or madvise changes nothing: the run ends as it does without the fault.
    if not killed and not timed_out and not persistent and (
            (fault.errno() == "EINTR" and fault.name in EINTR_RETRIED) or fault.name in HARMLESS):
        if (status, out, state) != case.baseline:
            problems.append(("%s %s changed the outcome" % (fault.name, fault.action),
                             "exit %s, stdout %r" % (status, out[:160])))
    return problems


def execute_option(case, binary):
    setup = case.plan.setup
    run_dir, work = option_folder(setup.root, setup.originals)
    log = os.path.join(run_dir, "strace.log")
    cmd = strace_command(log, case.faults, {f.name for f in case.faults}, binary,
                         setup.command_args())
    status, out, err, timed_out = run_in_folder(cmd, work)
    state = folder_state(work)
    facts = folder_facts(work)
    injected = injected_calls(log, case.faults)
    problems = check_option_run(case, status, out, err, timed_out, state, facts, injected)
    shutil.rmtree(run_dir, ignore_errors=True)
    return case, status, out, err, option_listing(case.plan, state), problems


def option_listing(plan, state):
    return ["%s (%s)" % (n, "not a file" if b is None else
                         "original" if b in plan.originals.values() else
                         "new" if b in plan.expected.values() else "%d bytes" % len(b))
            for n, b in state.items()]


# ---------------------------------------------------------------- limits

# The new font's file outgrows what it may take: a file-size limit (ulimit
# -f; the program ignores SIGXFSZ, so the write fails with EFBIG) below the
# new font's size, or a tmpfs with room for the originals and not for the
# 200 KiB font's new file. No fault is injected: the kernel refuses.
LimitCase = collections.namedtuple("LimitCase", "fixture stage faults how plan")


def limit_cases(plan, stage, hows):
    return [LimitCase(plan.setup.fixture, stage, (), how, plan) for how in hows]


def execute_limit(case, binary, scratch):
    plan = case.plan
    setup = plan.setup
    biggest = max(plan.rewritten, key=lambda n: len(plan.expected[n]))
    mount = None
    root = scratch
    if case.how == "tmpfs":
        pages = sum((len(b) + 4095) // 4096 for b in setup.originals.values())
        mount = tempfile.mkdtemp(dir=scratch)
        size = (pages + 8) * 4096
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", mount],
                          stderr=subprocess.DEVNULL).returncode != 0:
            return case, None, b"", b"", [], []
        root = mount
    try:
        run_dir, work = option_folder(root, setup.originals)
        limit = len(plan.expected[biggest]) // 2
        preexec = None
        if case.how == "ulimit":
            def preexec():
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        proc = subprocess.Popen([binary] + list(setup.command_args()), cwd=work,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=preexec)
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
        state = folder_state(work)
        shutil.rmtree(run_dir, ignore_errors=True)
    finally:
        if mount is not None:
            subprocess.run(["umount", mount])
    problems = []
    # Every font that fits is rewritten as in a clean run; the one that does
    # not fails as a full disk with nothing moved.
    want_state = {}
    for name in plan.fonts:
        want_state.update(plan.untouched(name) if name == biggest else plan.clean(name))
    if state != want_state:
        problems.append(("the folder is not the clean run's with %s untouched" % biggest,
                         ", ".join(sorted(state))))
    got = out.splitlines(keepends=True)
    parsed = [parse_option_line(line, setup.json) for line in got]
    if None not in parsed and err != summary_of(len(plan.fonts), sum(p.done for p in parsed)):
        problems.append(("stderr is not the summary of the lines", repr(err[:200])))
    if len(got) != len(plan.fonts) or None in parsed:
        problems.append(("not one line per font", repr(out[:300])))
    else:
        for j, (line, clean) in enumerate(zip(parsed, plan.lines)):
            if plan.fonts[j] != biggest:
                if line.raw != clean:
                    problems.append(("the line of %s is not the clean run's" % line.name,
                                     repr(line.raw[:160])))
            elif line.done or line.message != "Disk full." or (
                    line.place != "unchanged" if not setup.json else line.backup is not None):
                problems.append(("%s does not fail as a full disk with the font unchanged"
                                 % biggest, repr(line.raw[:200])))
    if proc.returncode != (1 if any(p is None or not p.done for p in parsed) else 0):
        problems.append(("exit status %s" % proc.returncode, ""))
    return case, proc.returncode, out, err, option_listing(plan, state), problems


# ---------------------------------------------------------------- the option stages

def mount_fuse2fs(scratch):
    """An ext4 image mounted through fuse2fs in `scratch`: a file system
    with hard links and neither unnamed files nor RENAME_NOREPLACE. (mount,
    None), or (None, why not)."""
    if os.geteuid() != 0:
        return None, "not root"
    for tool in ("fuse2fs", "mkfs.ext4"):
        if shutil.which(tool) is None:
            return None, tool + " not found"
    if not os.path.exists("/dev/fuse"):
        return None, "no /dev/fuse"
    image, mount = os.path.join(scratch, "ext4.img"), tempfile.mkdtemp(dir=scratch)
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    if subprocess.run(["mkfs.ext4", "-q", "-F", image]).returncode != 0:
        return None, "mkfs.ext4 failed"
    # hard_remove: a file unlinked while open goes at once, where FUSE would
    # otherwise rename it to a .fuse_hidden name until its last close,
    # which comes after the run has ended and its folder been read.
    if subprocess.run(["fuse2fs", "-o", "fakeroot,hard_remove", image, mount]).returncode != 0:
        return None, "fuse2fs could not mount"
    return mount, None


def unmount(mount):
    for _ in range(50):
        if subprocess.run(["umount", mount], stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.1)


def plan_option_runs(binary, scratch, mount, fixtures, out):
    """The option runs' plans, each with its stage and which calls its cases
    fault, and the limit cases. The three fonts and the run without a
    backup each: on the temporary directory, the backup a hard link, text
    and --json; the hard link refused (EPERM), so that the font is moved
    aside; the naming failed; and on fuse2fs, where hard links work and the
    new file is named from the start."""
    sets = [(OPTION_FIXTURE, "option", option_fonts(), OPTION_ARGS),
            (NO_BACKUP_FIXTURE, "no backup", {FONT: fixtures["built-no-gasp"][0]},
             NO_BACKUP_ARGS)]
    plans, limits = [], []
    for fixture, stage, originals, args in sets:
        expected = option_expected(binary, scratch, originals, args)

        def setup(label, json_mode=False, move=False, root=scratch, unnamed=True):
            made = OptionSetup(fixture, label, originals, args, (), False, json_mode, root,
                               unnamed)
            if move:
                made = made._replace(forced=(refused_backup_link(binary, made, expected),),
                                     move_route=True)
            return plan_option(binary, made, expected, out)

        linked = setup(stage)
        linked_json = setup(stage + " json", json_mode=True)
        moved = setup(stage + " move", move=True)
        moved_json = setup(stage + " move json", json_mode=True, move=True)
        plans += [(linked, stage, "all"), (linked_json, stage + " json", "all"),
                  (moved, stage + " move", "backup on"),
                  (moved_json, stage + " move json", "backup on"),
                  (linked, stage + " naming report", "naming report"),
                  (linked_json, stage + " json naming report", "naming report"),
                  (moved, stage + " move naming report", "naming report"),
                  (moved_json, stage + " move json naming report", "naming report")]
        if mount is not None:
            on_fuse = setup(stage + " fuse2fs", root=mount, unnamed=False)
            moved_on_fuse = setup(stage + " fuse2fs move", move=True, root=mount, unnamed=False)
            plans += [(on_fuse, stage + " fuse2fs", "all, no allocation"),
                      (moved_on_fuse, stage + " fuse2fs move", "backup on"),
                      (moved_on_fuse, stage + " fuse2fs move naming report", "naming report")]
        # A tmpfs that holds the originals and not the large font's new
        # file; the font without a backup is too small for that.
        hows = ("ulimit", "tmpfs") if len(originals) > 1 else ("ulimit",)
        limits += limit_cases(linked, stage + " limits", hows)
        limits += limit_cases(linked_json, stage + " json limits", hows)
    return plans, limits


# ---------------------------------------------------------------- main

def describe(case):
    if isinstance(case, LimitCase):
        return "none (%s)" % case.how
    return " ".join("-e " + f.spec() for f in case.faults)


def last_fault(case):
    """(syscall, action, call text) of the case's last fault."""
    if not case.faults:
        return "-", case.how, None
    fault = case.faults[-1]
    return fault.name, fault.action, fault.call


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--sanitized", default="OFF")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    on_ci = os.environ.get("CI") == "true"

    if cmake_true(args.sanitized):
        print("fault_injection: SKIPPED: built with sanitizers, whose allocator "
              "does not survive failed mmap calls")
        return 0
    if shutil.which("strace") is None:
        if on_ci:
            print("fault_injection: FAILED: strace not found (required on CI)")
            return 1
        print("fault_injection: SKIPPED: strace not found")
        return 0
    binary = os.path.abspath(args.binary)
    module = os.path.basename(binary)[:63]

    sources = small_fonts()
    dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    if os.path.isfile(dejavu):
        with open(dejavu, "rb") as f:
            sources.append(("DejaVuSans", f.read()))
    elif on_ci:
        print("fault_injection: FAILED: %s not found (required on CI)" % dejavu)
        return 1
    else:
        print("fault_injection: note: %s not found, built fixtures only" % dejavu)

    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="gaspall-fault-")
    mount = None
    try:
        # Expected bytes: a run without faults, with and without strace.
        fixtures = {}
        for fixture, original in sources:
            results = []
            for cmd in ([binary, FONT],
                        strace_command(os.path.join(scratch, "quiet.log"),
                                       [], {"none"}, binary)):
                run_dir, work = fresh_folder(scratch, original)
                status, out, err, timed_out = run_in_folder(cmd, work)
                state = folder_state(work)
                shutil.rmtree(run_dir)
                if (status, out, err, timed_out) != (0, b"", b"", False) or \
                        state.get(FONT + ".$00") != original or set(state) != {FONT, FONT + ".$00"}:
                    print("fault_injection: FAILED: clean run of %s (%s): exit %s, "
                          "stdout %r, stderr %r, folder %s"
                          % (fixture, cmd[0], status, out, err, sorted(state)))
                    return 1
                results.append(state[FONT])
            if results[0] != results[1] or results[0] == original:
                print("fault_injection: FAILED: %s: clean runs disagree or change nothing"
                      % fixture)
                return 1
            fixtures[fixture] = (original, results[0])

        counting_check(binary, scratch, sources[0][1])
        notes = []
        cases = plan(binary, scratch, fixtures, notes)
        mount, why = mount_fuse2fs(scratch)
        if mount is None and on_ci:
            print("fault_injection: FAILED: no fuse2fs mount (required on CI): " + why)
            return 1
        if mount is None:
            notes.append("note: the fuse2fs stages skipped: " + why)
        option_plans, limits = plan_option_runs(binary, scratch, mount, fixtures, notes)
        for option_plan, stage, how in option_plans:
            if how == "all":
                cases += option_cases(option_plan, stage)
            elif how == "all, no allocation":
                cases += option_cases(option_plan, stage, allocation=False)
            elif how == "backup on":
                cases += option_cases(option_plan, stage, window=backup_window(option_plan),
                                      allocation=False)
            elif how == "naming report":
                cases += naming_report_cases(binary, option_plan, stage, notes)
        for line in notes:
            print("fault_injection: " + line)

        # The limits first, one at a time: a file-size limit is set in the
        # child between fork and exec, which wants no other threads.
        results = []
        for case in limits:
            result = execute_limit(case, binary, scratch)
            if result[1] is None:
                print("fault_injection: note: %s %s skipped: tmpfs could not be mounted"
                      % (case.stage, case.how))
            else:
                results.append(result)

        def run_case(case):
            if isinstance(case, OptionCase):
                return execute_option(case, binary)
            return execute(case, binary, scratch, fixtures, module)

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            results += list(pool.map(run_case, cases))
    finally:
        if mount is not None:
            unmount(mount)
        shutil.rmtree(scratch, ignore_errors=True)

    failed = [r for r in results if r[5]]
    for case, status, out, err, listing, problems in failed[:SHOW_IN_FULL]:
        print("VIOLATION [%s, %s] strace %s" % (case.fixture, case.stage, describe(case)))
        print("  call:    %s" % (last_fault(case)[2] or "(any later one)")[:110])
        for kind, detail in problems:
            print("  problem: %s%s" % (kind, ": " + detail if detail else ""))
        print("  exit:    %s" % status)
        print("  stdout:  %r" % out[:300])
        print("  stderr:  %r" % err[:300])
        print("  folder:  %s" % ", ".join(listing))
    if len(failed) > SHOW_IN_FULL:
        print("... %d more violations, grouped below" % (len(failed) - SHOW_IN_FULL))

    groups = collections.OrderedDict()
    for case, status, out, err, listing, problems in failed:
        name, action, _ = last_fault(case)
        for kind, _ in problems:
            key = (case.stage, name, action, kind)
            groups.setdefault(key, []).append(case)
    if groups:
        print("distinct violations (stage, syscall, fault: what was wrong [runs; first call]):")
        for (stage, name, action, kind), members in groups.items():
            print("  %s, %s, %s: %s [%d; %s]" % (stage, name, action, kind, len(members),
                                                 (last_fault(members[0])[2] or "-")[:70]))

    outcomes = collections.OrderedDict()
    for case, status, *_ in results:
        outcomes.setdefault(case.stage, collections.Counter())[
            "exit %s" % status if status in (0, 1, 2) else "other"] += 1
    for stage, counts in outcomes.items():
        print("fault_injection: stage %s: %d runs (%s)" % (
            stage, sum(counts.values()), ", ".join("%s: %d" % kv for kv in sorted(counts.items()))))
    passed = len(results) - len(failed)
    print("fault_injection: %.0f s" % (time.monotonic() - started))
    print("fault_injection: %d runs, %d passed, %d failed" % (len(results), passed, len(failed)))
    print("%d passed, %d failed" % (passed, len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
