#!/usr/bin/env python3
"""Fault injection: gaspall run again and again with one system call failed.

usage: fault_injection_test.py GASPALL [--sanitized=ON|OFF]

Every system call that a clean run makes once main() has started is failed in
turn by strace's syscall tampering, with each errno of ERRNOS, and the read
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
directory, c.ttf a collection. Every call of the run is failed in turn with
each errno and cut short as above, killed, and memory made to run out from
each brk or mmap on. The font whose part of the trace the call falls in (from
its folder's open to the write of its line) is the font at fault. After each:

  - exit status 1 (b.ttf always fails) or killed, nothing on standard error;
  - one line per font, in order, each "NAME: done" or "NAME: failed: MESSAGE."
    where every other font's line is the clean run's, and the line of the
    font at fault is the clean one or names the injected errno as the
    report would (Out of memory. when memory ran out, which may also fail
    the fonts after it); only a failed write of a font's own line may leave
    that line out; killed, standard output is the lines of the fonts before
    the kill; when memory runs out before the first font (the run's table of
    its arguments), the run's report instead, and every font untouched;
  - every other font's files are as in the clean run; killed, those of the
    fonts whose lines were written are, and the fonts not yet begun (and the
    one at fault, if killed before its move) are untouched;
  - the font at fault: its name holds the original, nothing or its complete
    new font, and the original is under its name or one backup name; where
    the original is at its name in a run that was not killed, that is its
    only name; done means its new font under its name with the original's
    mode and the original under its backup; failed before its move (or for
    want of memory, which the run takes before anything moves) means its
    name and bytes untouched and no backup;
  - a temporary name only where its removal was failed or the run killed,
    holding the complete new font of the font at fault;
  - an EINTR from a call on a file or a name, and a failed munmap or
    madvise, change nothing.

Fixtures: three fonts built here (no gasp, an old gasp, a 5 MiB table) and a
copy of DejaVuSans.ttf, and the option run's three. The test is skipped under
AddressSanitizer (its allocator does not survive failed mmap calls) and when
strace is missing, except on CI (CI=true), where a missing strace fails it.
"""

import argparse
import collections
import concurrent.futures
import os
import re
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


# ---------------------------------------------------------------- the option run

# Three fonts in one folder, one option run over them: a font of 200 KiB
# (its bytes are mapped, and the fonts after it are read into that block), a font
# cut short that fails by itself, and a collection. Their calls follow one
# another in one trace, so every call of the run is failed in turn, and
# killed, with the other fonts' work on either side of it.
OPTION_FONTS = ("a.ttf", "b.ttf", "c.ttf")
OPTION_ARGS = ("--symmetric",) + OPTION_FONTS
OPTION_LINES = (b"a.ttf: done\n", b"b.ttf: failed: Read beyond end of file.\n",
                b"c.ttf: done\n")
OPTION_FIXTURE = "option run"
# Where each font's part of the trace starts (its folder opened), where its
# line is written, and where it is moved.
FOLDER_OPEN_RE = re.compile(r'openat\(AT_FDCWD, "\.", [^)]*O_DIRECTORY')
LINE_WRITE_RE = re.compile(r'write\(1, "([^":]+): ')
MOVE_RE = re.compile(r'renameat2\(\d+, "([^"]+)", ')
LINE_RE = re.compile(rb"([^:\n]+): (done|failed: ([^\n]+\.))\n")


def option_fonts():
    head, maxp, _, cmap, name, post, old_gasp = fixture_tables()
    mapped = build_font([(b"maxp", maxp), (b"glyf", bytes(range(251)) * 800),
                         (b"head", head), (b"name", name)], pad_last=False)
    # The directory promises six tables; the file ends inside it.
    cut = build_font([(b"maxp", maxp), (b"name", name), (b"gasp", old_gasp), (b"head", head),
                      (b"cmap", cmap), (b"post", post)])[:100]
    collection = dict(small_fonts())["built-collection"]
    return {"a.ttf": mapped, "b.ttf": cut, "c.ttf": collection}


# A case of the option stage. `at` is the position in the clean run's trace
# of the call failed (the first one failed, for a fault on it and all later
# calls of its name).
OptionCase = collections.namedtuple("OptionCase", "fixture stage faults at")


class OptionPlan(object):
    """The option run's fonts and where in its clean trace each font's part
    starts, where its line is written and where it is moved."""

    def __init__(self, originals, expected, lines, calls):
        self.originals = originals          # name -> original bytes
        self.expected = expected            # name -> the new font (or the original)
        self.lines = lines                  # the clean run's stdout, line by line
        self.calls = calls                  # (name, number, text) of the clean trace
        self.starts, self.writes, self.moves = [], [], {}
        for i, (_, _, text) in enumerate(calls):
            if FOLDER_OPEN_RE.match(text):
                self.starts.append(i)
            m = LINE_WRITE_RE.match(text)
            if m:
                self.writes.append(i)
            m = MOVE_RE.match(text)
            if m and m.group(1) in OPTION_FONTS:
                self.moves[m.group(1)] = i
        if (len(self.starts) != len(OPTION_FONTS) or len(self.writes) != len(OPTION_FONTS)
                or sorted(self.moves) != ["a.ttf", "c.ttf"]
                or not all(s < w for s, w in zip(self.starts, self.writes))):
            raise SystemExit("fault_injection: the option run's trace does not show three "
                             "fonts, each opened, its line written, a and c moved: %r %r %r"
                             % (self.starts, self.writes, self.moves))

    def font_at(self, at):
        """The font whose part of the run the call at `at` belongs to, while
        its line is not yet written; None before the first font and after a
        font's line."""
        for j, name in enumerate(OPTION_FONTS):
            if self.starts[j] <= at <= self.writes[j]:
                return j
        return None

    def untouched(self, name):
        return {name: self.originals[name]}

    def clean(self, name):
        if name in self.moves:
            return {name: self.expected[name], name + ".$00": self.originals[name]}
        return self.untouched(name)


def option_folder(scratch, originals):
    run_dir = tempfile.mkdtemp(dir=scratch)
    work = os.path.join(run_dir, "work")
    os.mkdir(work)
    for name, data in originals.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(work, name), ORIGINAL_MODE)
    return run_dir, work


def option_trace(binary, scratch, originals):
    run_dir, work = option_folder(scratch, originals)
    log = os.path.join(run_dir, "trace.log")
    status, out, err, timed_out = run_in_folder(
        ["strace", "-f", "-qq", "-o", log, "-e", "trace=all", binary] + list(OPTION_ARGS), work)
    calls = parse_trace(log)
    state = folder_state(work)
    shutil.rmtree(run_dir, ignore_errors=True)
    if timed_out or err:
        raise SystemExit("fault_injection: traced option run failed: %r" % err)
    return numbered(calls), status, out, state


def option_baseline(binary, scratch, originals):
    """The option run without faults, without strace and under it: exit 1,
    the three lines, a and c rewritten beside their backups, b untouched.
    Returns the new fonts."""
    results = []
    for cmd in ([binary] + list(OPTION_ARGS),
                strace_command(os.path.join(scratch, "quiet.log"), [], {"none"}, binary,
                               OPTION_ARGS)):
        run_dir, work = option_folder(scratch, originals)
        status, out, err, timed_out = run_in_folder(cmd, work)
        state = folder_state(work)
        shutil.rmtree(run_dir)
        names = {"a.ttf", "a.ttf.$00", "b.ttf", "c.ttf", "c.ttf.$00"}
        if ((status, out, err, timed_out) != (1, b"".join(OPTION_LINES), b"", False)
                or set(state) != names or state["b.ttf"] != originals["b.ttf"]
                or any(state[n + ".$00"] != originals[n] or state[n] == originals[n]
                       for n in ("a.ttf", "c.ttf"))):
            raise SystemExit("fault_injection: clean option run (%s): exit %s, stdout %r, "
                             "stderr %r, folder %s" % (cmd[0], status, out, err, sorted(state)))
        results.append(state)
    if results[0] != results[1]:
        raise SystemExit("fault_injection: the clean option runs disagree")
    expected = dict(originals)
    expected.update({n: results[0][n] for n in ("a.ttf", "c.ttf")})
    return expected


def plan_option_run(binary, scratch, originals, expected, out):
    calls, status, stdout, _ = option_trace(binary, scratch, originals)
    if status != 1 or stdout != b"".join(OPTION_LINES):
        raise SystemExit("fault_injection: traced clean option run: exit %s, %r"
                         % (status, stdout))
    option_plan = OptionPlan(originals, expected, list(OPTION_LINES), calls)
    start = after_marker([(n, t) for n, _, t in calls])
    own = [(i, c) for i, c in enumerate(calls) if i >= start and c[0] not in NEVER]
    per_name = collections.Counter(c[0] for _, c in own)
    out.append("%s: %d calls after main() starts: %s" % (
        OPTION_FIXTURE, len(own), ", ".join("%s %d" % kv for kv in sorted(per_name.items()))))
    cases = []
    for i, (name, number, text) in own:
        for fault in faults_for_call(name, number, text):
            cases.append(OptionCase(OPTION_FIXTURE, "option", (fault,), i))
        cases.append(OptionCase(OPTION_FIXTURE, "option kill",
                                (Fault(name, "signal=KILL", str(number), text),), i))
    # Memory running out from a call on: that call and every later one of
    # its name fail (and both names together), for the rest of the run.
    position = {(n, k): i for i, (n, k, _) in enumerate(calls)}
    for faults in allocation_faults(calls, start):
        first = [position[(f.name, int(f.when.rstrip("+")))] for f in faults
                 if (f.name, int(f.when.rstrip("+"))) in position]
        cases.append(OptionCase(OPTION_FIXTURE, "option allocation", faults,
                                min(first) if first else len(calls)))
    return option_plan, cases


def font_problems(name, plan, state, facts, killed):
    """What is wrong with the files of font `name` whatever became of it:
    its name holds the original, nothing or the complete new font; the
    original is under its name or one backup name; where the original is
    at its name in a run that was not killed, that is its only name."""
    original, expected = plan.originals[name], plan.expected[name]
    backup_re = re.compile(re.escape(name) + r"\.\$[0-9A-F]{2}")
    backups = [n for n in state if backup_re.fullmatch(n)]
    problems = []
    if name in state and state[name] not in (original, expected):
        problems.append(("%s holds neither its original nor its new font" % name,
                         "not a file" if state[name] is None else "%d bytes" % len(state[name])))
    if state.get(name) != original and not any(state[n] == original for n in backups):
        problems.append(("the original of %s is lost" % name, ""))
    if len(backups) > 1:
        problems.append(("%s has more than one backup name" % name, " ".join(backups)))
    if not killed and state.get(name) == original:
        if backups:
            problems.append(("%s holds its original and a backup name is left" % name,
                             " ".join(backups)))
        if facts[name][1] != 1:
            problems.append(("the original at %s has %d links" % (name, facts[name][1]), ""))
    return problems


def font_files(name, state):
    backup_re = re.compile(re.escape(name) + r"\.\$[0-9A-F]{2}")
    return {n: b for n, b in state.items() if n == name or backup_re.fullmatch(n)}


def check_option_run(case, plan, status, out, err, timed_out, state, facts, injected):
    problems = []
    fault = case.faults[-1]
    killed = fault.action == "signal=KILL"
    persistent = case.stage == "option allocation"
    problems += landing_problems(case.faults, injected)

    if killed:
        if not timed_out and status != -signal.SIGKILL:
            problems.append(("not killed by the injected SIGKILL", "exit %s" % status))
    elif timed_out:
        problems.append(("did not end within %d s" % RUN_TIMEOUT, ""))
    elif status < 0:
        problems.append(("killed by " + signal.Signals(-status).name, ""))
    elif status != 1:
        # b.ttf fails whatever else happens.
        problems.append(("exit status %d, not 1" % status, ""))
    if err:
        problems.append(("wrote to stderr", repr(err[:200])))

    temporaries = [n for n in state if TEMPORARY_RE.fullmatch(n)]
    known = set(temporaries)
    for name in OPTION_FONTS:
        known |= set(font_files(name, state))
    others = sorted(set(state) - known)
    if others:
        problems.append(("other names in the folder", " ".join(others)))

    # Which font the fault falls on: the others must end as they do without
    # it (a kill leaves those before it done and those after it untouched).
    faulted = plan.font_at(case.at) if case.at < len(plan.calls) else None
    got_lines = out.splitlines(keepends=True)
    if killed:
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
        for name in OPTION_FONTS:
            if font_files(name, state) != plan.untouched(name):
                problems.append(("out of memory before the first font, and the files of %s "
                                 "changed" % name, ", ".join(sorted(font_files(name, state)))))
        return problems
    else:
        # Each line names its font, in order; only a failed write of a
        # font's own line may leave it out.
        lost = {n for n in OPTION_FONTS for line in injected
                if line.startswith('write(1, "%s: ' % n) and "= -1 EINTR" not in line}
        names = [LINE_RE.fullmatch(line).group(1).decode() if LINE_RE.fullmatch(line)
                 else None for line in got_lines]
        if None in names:
            problems.append(("a line that is neither done nor failed: MESSAGE.",
                             repr(got_lines[names.index(None)][:120])))
        elif names not in (list(OPTION_FONTS), [n for n in OPTION_FONTS if n not in lost]):
            problems.append(("not one line per font in order", repr(out[:300])))
    lines = {}
    for line in got_lines:
        m = LINE_RE.fullmatch(line)
        if m:
            lines[m.group(1).decode()] = line

    for j, name in enumerate(OPTION_FONTS):
        files = font_files(name, state)
        clean = plan.clean(name)
        line = lines.get(name)
        if killed:
            if plan.writes[j] <= case.at:
                if files != clean:
                    problems.append(("killed after %s was done, and its files are not the "
                                     "clean run's" % name, ", ".join(sorted(files))))
            elif plan.starts[j] > case.at or (name not in plan.moves) or (
                    case.at < plan.moves[name]):
                if files != plan.untouched(name):
                    problems.append(("killed before %s was moved, and its files changed" % name,
                                     ", ".join(sorted(files))))
            else:
                problems += font_problems(name, plan, state, facts, True)
            continue
        problems += font_problems(name, plan, state, facts, False)
        hit = faulted == j or (persistent and (faulted is None or j >= faulted)
                               and case.at <= plan.writes[j])
        if not hit:
            if line is not None and line != plan.lines[j]:
                problems.append(("a fault in another font's part changed the line of " + name,
                                 "%r instead of %r" % (line, plan.lines[j])))
            if files != clean:
                problems.append(("a fault in another font's part changed the files of " + name,
                                 ", ".join(sorted(files))))
            continue
        if line is not None and line != plan.lines[j]:
            message = LINE_RE.fullmatch(line).group(3)
            want = OUT_OF_MEMORY if persistent else expected_message(fault)
            if message is None:
                problems.append(("%s says done where the clean run fails it" % name, ""))
            elif want is not None and message.decode() != want:
                problems.append(("%s says %r, not %r" % (name, message.decode(), want), ""))
        if line is not None and line.endswith(b": done\n"):
            if files != clean:
                problems.append(("%s says done and its files are not the clean run's" % name,
                                 ", ".join(sorted(files))))
            elif facts[name][0] != ORIGINAL_MODE:
                problems.append(("%s says done and the new font has mode %o" % (
                    name, facts[name][0]), ""))
        elif line is not None:
            # Failed: before its move (or for want of memory, which the run
            # takes before anything moves) the font keeps its name and bytes.
            before = name not in plan.moves or case.at < plan.moves[name]
            if (before or b"Out of memory." in line) and files != plan.untouched(name):
                problems.append(("%s failed before its move and its files changed" % name,
                                 ", ".join(sorted(files))))

    # A temporary name only where its removal was failed or the run was
    # killed: the complete new font of the font at fault, no more open than
    # the original.
    removal_failed = any(line.startswith("unlinkat(") for line in injected) or killed
    if len(temporaries) > 1:
        problems.append(("more than one temporary name", " ".join(temporaries)))
    for name in temporaries:
        mode, _, acl = facts[name]
        owner = OPTION_FONTS[faulted] if faulted is not None else None
        if not removal_failed:
            problems.append(("a temporary name was left", name))
        elif owner is None or state[name] != plan.expected[owner] or owner not in plan.moves:
            problems.append(("a temporary name holds something other than the new font of "
                             "the font at fault", name))
        elif mode & ~ORIGINAL_MODE or acl:
            problems.append(("a temporary name holds the new font with more access than "
                             "the original's", "mode %o%s" % (mode, ", an ACL" if acl else "")))

    # An EINTR on a call on a file or a name is retried, and a failed munmap
    # or madvise changes nothing: the run ends as the clean one does.
    if not killed and not timed_out and not persistent and (
            (fault.errno() == "EINTR" and fault.name in EINTR_RETRIED) or fault.name in HARMLESS):
        clean = {}
        for name in OPTION_FONTS:
            clean.update(plan.clean(name))
        if (status, out, state) != (1, b"".join(OPTION_LINES), clean):
            problems.append(("%s %s changed the outcome" % (fault.name, fault.action),
                             "exit %s, stdout %r" % (status, out[:160])))
    return problems


def execute_option(case, binary, scratch, plan):
    run_dir, work = option_folder(scratch, plan.originals)
    log = os.path.join(run_dir, "strace.log")
    cmd = strace_command(log, case.faults, {f.name for f in case.faults}, binary, OPTION_ARGS)
    status, out, err, timed_out = run_in_folder(cmd, work)
    state = folder_state(work)
    facts = folder_facts(work)
    injected = injected_calls(log, case.faults)
    problems = check_option_run(case, plan, status, out, err, timed_out, state, facts, injected)
    shutil.rmtree(run_dir, ignore_errors=True)
    listing = ["%s (%s)" % (n, "not a file" if b is None else
                            "original" if b in plan.originals.values() else
                            "new" if b in plan.expected.values() else "%d bytes" % len(b))
               for n, b in state.items()]
    return case, status, out, err, listing, problems


# ---------------------------------------------------------------- without a backup

# One sound font rewritten with --no-backup: every call failed in turn with
# every errno, and killed in turn. The backup goes only once the new font has
# the font's name and is on disk, so the original may be gone only where the
# name holds the complete new font and the run got that far.
NO_BACKUP_ARGS = ("--no-backup", "--symmetric", FONT)
NO_BACKUP_FIXTURE = "without a backup"
NoBackupCase = collections.namedtuple("NoBackupCase", "fixture stage faults removal")


def no_backup_folder(scratch, original):
    run_dir, work = fresh_folder(scratch, original)
    os.chmod(os.path.join(work, FONT), ORIGINAL_MODE)
    return run_dir, work


def plan_no_backup(binary, scratch, original, out):
    """The cases, and the new font of a clean run."""
    run_dir, work = no_backup_folder(scratch, original)
    log = os.path.join(run_dir, "trace.log")
    status, stdout, err, timed_out = run_in_folder(
        ["strace", "-f", "-qq", "-o", log, "-e", "trace=all", binary] + list(NO_BACKUP_ARGS), work)
    calls = numbered(parse_trace(log))
    state = folder_state(work)
    shutil.rmtree(run_dir, ignore_errors=True)
    if (status, stdout, err, timed_out) != (0, FONT.encode() + b": done\n", b"", False) or \
            set(state) != {FONT} or state[FONT] == original:
        raise SystemExit("fault_injection: clean run without a backup: exit %s, %r, folder %s"
                         % (status, stdout, sorted(state)))
    start = after_marker([(n, t) for n, _, t in calls])
    own = [(i, c) for i, c in enumerate(calls) if i >= start and c[0] not in NEVER]
    # The removal of the backup: the last unlinkat of a backup name.
    removal = max(i for i, (n, _, t) in enumerate(calls)
                  if n == "unlinkat" and re.search(r'"%s\.\$[0-9A-F]{2}"' % re.escape(FONT), t))
    out.append("%s: %d calls after main() starts, the backup removed at call %d"
               % (NO_BACKUP_FIXTURE, len(own), removal - start))
    cases = []
    for i, (name, number, text) in own:
        for fault in faults_for_call(name, number, text):
            cases.append(NoBackupCase(NO_BACKUP_FIXTURE, "no backup", (fault,), removal))
        cases.append(NoBackupCase(NO_BACKUP_FIXTURE, "no backup kill",
                                  (Fault(name, "signal=KILL", str(number), text),), removal))
    return cases, state[FONT]


def execute_no_backup(case, binary, scratch, original, expected):
    run_dir, work = no_backup_folder(scratch, original)
    log = os.path.join(run_dir, "strace.log")
    # unlinkat traced too: whether the run removed its backup itself.
    cmd = strace_command(log, case.faults, {f.name for f in case.faults} | {"unlinkat"}, binary,
                         NO_BACKUP_ARGS)
    status, out, err, timed_out = run_in_folder(cmd, work)
    state = folder_state(work)
    killed = case.faults[-1].action == "signal=KILL"
    removed = False  # the run reached the removal of its backup
    if os.path.exists(log):
        with open(log, errors="replace") as f:
            removed = any(line.startswith("unlinkat(") and ".$" in line and " = 0" in line
                          for line in f)
    shutil.rmtree(run_dir, ignore_errors=True)
    problems = []
    backups = [n for n in state if BACKUP_RE.fullmatch(n)]
    temporaries = [n for n in state if TEMPORARY_RE.fullmatch(n)]
    others = sorted(set(state) - {FONT} - set(backups) - set(temporaries))
    if others:
        problems.append(("other names in the folder", " ".join(others)))
    if err:
        problems.append(("wrote to stderr", repr(err[:200])))
    if FONT in state and state[FONT] not in (original, expected):
        problems.append(("the font's name holds neither the original nor the new font", ""))
    if len(backups) > 1:
        problems.append(("more than one backup name", " ".join(backups)))
    original_kept = state.get(FONT) == original or any(state[n] == original for n in backups)
    if not original_kept and not (state.get(FONT) == expected and removed):
        problems.append(("the original is gone, and the new font is not named or the backup "
                         "was not removed by the run", ", ".join(sorted(state))))
    if len(temporaries) > 1:
        problems.append(("more than one temporary name", " ".join(temporaries)))
    if killed:
        if not timed_out and status != -signal.SIGKILL:
            problems.append(("not killed by the injected SIGKILL", "exit %s" % status))
    elif timed_out or status not in (0, 1):
        problems.append(("exit status %s" % status, ""))
    elif status == 0:
        # Only a failed write of the line itself may leave it out.
        line_lost = out == b"" and (case.faults[-1].call or "").startswith("write(1,")
        if out != FONT.encode() + b": done\n" and not line_lost:
            problems.append(("exit 0 without its line", repr(out[:200])))
        if state != {FONT: expected}:
            problems.append(("exit 0 but the folder is not the new font alone",
                             ", ".join(sorted(state))))
    else:
        m = re.fullmatch(re.escape(FONT).encode() + rb": failed: ([^\n]+)\n", out)
        if not (m or out == b""):
            problems.append(("exit 1 without a failed line", repr(out[:200])))
        want = expected_message(case.faults[-1])
        if m and want is not None and m.group(1).decode() != want:
            problems.append(("the line says %r, not %r" % (m.group(1).decode(), want), ""))
        if not original_kept:
            problems.append(("exit 1 and the original is gone", ""))
    listing = ["%s (%s)" % (n, "original" if b == original else "new" if b == expected
                            else "not a file" if b is None else "%d bytes" % len(b))
               for n, b in state.items()]
    return case, status, out, err, listing, problems


# ---------------------------------------------------------------- main

def describe(case):
    return " ".join("-e " + f.spec() for f in case.faults)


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
        originals = option_fonts()
        expected = option_baseline(binary, scratch, originals)
        option_plan, option_cases = plan_option_run(binary, scratch, originals, expected, notes)
        cases += option_cases
        no_backup_original = fixtures["built-no-gasp"][0]
        no_backup_cases, no_backup_expected = plan_no_backup(binary, scratch, no_backup_original,
                                                             notes)
        cases += no_backup_cases
        for line in notes:
            print("fault_injection: " + line)

        def run_case(case):
            if isinstance(case, OptionCase):
                return execute_option(case, binary, scratch, option_plan)
            if isinstance(case, NoBackupCase):
                return execute_no_backup(case, binary, scratch, no_backup_original,
                                         no_backup_expected)
            return execute(case, binary, scratch, fixtures, module)

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            results = list(pool.map(run_case, cases))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    failed = [r for r in results if r[5]]
    for case, status, out, err, listing, problems in failed[:SHOW_IN_FULL]:
        print("VIOLATION [%s, %s] strace %s" % (case.fixture, case.stage, describe(case)))
        print("  call:    %s" % (case.faults[-1].call or "(any later one)")[:110])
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
        fault = case.faults[-1]
        for kind, _ in problems:
            key = (case.stage, fault.name, fault.action, kind)
            groups.setdefault(key, []).append(case)
    if groups:
        print("distinct violations (stage, syscall, fault: what was wrong [runs; first call]):")
        for (stage, name, action, kind), members in groups.items():
            print("  %s, %s, %s: %s [%d; %s]" % (stage, name, action, kind, len(members),
                                                 (members[0].faults[-1].call or "-")[:70]))

    outcomes = collections.OrderedDict()
    for case, status, *_ in results:
        outcomes.setdefault(case.stage, collections.Counter())[
            "exit %s" % status if status in (0, 1) else "other"] += 1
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
