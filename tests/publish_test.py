#!/usr/bin/env python3
"""How the new font takes its name, end to end, on real file systems.

usage: publish_test.py GASPALL

The new font is made where no one else can open it, written whole, given the
original's access, flushed, and only then renamed over the font's name. Run
as root (CI is), these cases check that from the outside:

  - a symbolic link planted at the font's name, by the user who owns the
    directory, the moment the font is moved aside, never lets a root run
    write, truncate, chown or chmod the file it points to;
  - a file that another user creates at the name after the move, and keeps
    open, is replaced, never reused: its holder never reads root's font;
  - a reader that opens the name again and again while runs go on sees the
    original or the complete new font, never an empty or partial file;
  - a full file system leaves nothing under the name and the backup intact;
  - access: a directory's default ACL does not widen the new font; the
    original's own access ACL is kept exactly; a user who cannot give the
    original's group keeps only the owner's bits and no ACL;
  - the new file's data is flushed before it is named, and the directory
    after the rename, before the run ends;
  - concurrent runs, on the machine's temporary directory and on an ext4
    image mounted through fuse2fs (no O_TMPFILE, no RENAME_NOREPLACE): every
    run that exits 0 published its font, every backup holds the original or
    a complete new font, the original survives, and the name ends with a
    complete font unless the last run to move it aside failed;
  - the unfinished new file, on fuse2fs, where it has its temporary name
    while it is written: the run held after the write (strace's delay_exit)
    and then killed, the file has no group or other bits and no ACL, and
    nobody cannot open it, though the original is 0644 (and, in a second
    row, has an ACL for nobody); the original stays whole under its backup
    name with its mode and ACL.

Cases that need root, setfacl, a tmpfs mount, strace or fuse2fs are skipped
when those are missing, except on CI (CI=true), where a missing one fails.
Prints 'N passed, M failed' at the end.
"""

import concurrent.futures
import errno
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_injection_test as fixtures  # noqa: E402  (the fonts built for fault injection)
import folder_test  # noqa: E402  (held runs, nobody's hand, the fuse2fs mount)
from folder_test import Fuse2fs, Skip, as_nobody, require  # noqa: E402

NOBODY = 65534
TEMPORARY_RE = re.compile(r"\.gaspall-[A-Za-z0-9]{12}")
ON_CI = os.environ.get("CI") == "true"


def run_tool(binary, font, cwd=None, user=None):
    cmd = [binary, font]
    if user == "nobody":
        cmd = as_nobody(cmd)
    proc = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    return proc.returncode, proc.stdout, proc.stderr


def expected_output(binary, original, scratch):
    """The bytes a clean run makes of `original`."""
    folder = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(folder, "face.ttf")
    with open(path, "wb") as f:
        f.write(original)
    status, out, err = run_tool(binary, path)
    if (status, out, err) != (0, b"", b""):
        raise AssertionError("clean run failed: %s %r %r" % (status, out, err))
    with open(path, "rb") as f:
        result = f.read()
    shutil.rmtree(folder)
    return result


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def program_for_nobody(binary, scratch):
    """A copy of the program in a folder of `scratch` that nobody may enter
    and run it from, wherever the build is (a clone under a 0700 home)."""
    folder = tempfile.mkdtemp(dir=scratch)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, "gaspall")
    shutil.copyfile(binary, copy)
    os.chmod(copy, 0o755)
    return copy


def nobody_folder(scratch):
    """A folder owned by nobody, inside a scratch folder nobody can reach."""
    folder = tempfile.mkdtemp(dir=scratch)
    os.chmod(folder, 0o755)
    os.chown(folder, NOBODY, NOBODY)
    return folder


# ---------------------------------------------------------------- cases

ATTACKER = r"""
import os, sys, time
name, target, flag = sys.argv[1], sys.argv[2], sys.argv[3]
open(flag, "w").close()
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    try:
        os.symlink(target, name)
        break
    except FileExistsError:
        pass
"""


def case_planted_link(binary, scratch, font, expected):
    """Root runs on nobody's font in nobody's folder; nobody plants a link at
    the name the moment the font is gone. Repeated: the race is narrow."""
    require(os.geteuid() == 0, "needs root")
    secret = os.path.join(scratch, "secret")
    secret_bytes = b"root's own file, mode 0600\n" * 100
    for round_ in range(40):
        write(secret, secret_bytes, 0o600)
        folder = nobody_folder(scratch)
        path = os.path.join(folder, "face.ttf")
        write(path, font)
        os.chown(path, NOBODY, NOBODY)
        flag = os.path.join(folder, ".started")
        attacker = subprocess.Popen(as_nobody([sys.executable, "-c", ATTACKER, path, secret, flag]))
        while not os.path.exists(flag):
            time.sleep(0.001)
        status, out, err = run_tool(binary, path)
        attacker.wait(timeout=30)
        info = os.lstat(secret)
        assert read(secret) == secret_bytes, "round %d: the link's target was written" % round_
        assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (0, 0o600), \
            "round %d: the link's target changed owner or mode" % round_
        assert status in (0, 1) and err == b"", (status, out, err)
        if status == 0:
            # The rename replaced the planted link with the complete font.
            assert not os.path.islink(path) and read(path) == expected, "round %d" % round_
        assert read(path + ".$00") == font
        shutil.rmtree(folder)


HOLDER = r"""
import os, sys, time
name, flag, verdict = sys.argv[1], sys.argv[2], sys.argv[3]
open(flag, "w").close()
deadline = time.monotonic() + 20
fd = None
while fd is None and time.monotonic() < deadline:
    try:
        fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
    except FileExistsError:
        pass
while not os.path.exists(name + ".done") and time.monotonic() < deadline:
    time.sleep(0.001)
got = b"" if fd is None else os.pread(fd, 1 << 24, 0)
with open(verdict, "w") as f:
    f.write("%s %d" % ("held" if fd is not None else "never", len(got)))
"""


def case_held_handle(binary, scratch, font, expected):
    """In a sticky world-writable folder, nobody creates a file at the name
    as soon as root's font is moved aside and keeps it open."""
    require(os.geteuid() == 0, "needs root")
    held = 0
    for round_ in range(20):
        folder = tempfile.mkdtemp(dir=scratch)
        os.chmod(folder, 0o1777)
        path = os.path.join(folder, "face.ttf")
        write(path, font, 0o600)
        flag, verdict = os.path.join(folder, ".started"), os.path.join(folder, ".verdict")
        holder = subprocess.Popen(as_nobody([sys.executable, "-c", HOLDER, path, flag, verdict]))
        while not os.path.exists(flag):
            time.sleep(0.001)
        status, out, err = run_tool(binary, path)
        open(path + ".done", "w").close()
        holder.wait(timeout=30)
        how, size = read(verdict).decode().split()
        assert how != "held" or int(size) == 0, \
            "round %d: the holder read %s bytes through its descriptor" % (round_, size)
        held += how == "held"
        assert (status, out, err) == (0, b"", b""), (status, out, err)
        info = os.lstat(path)
        assert read(path) == expected and info.st_uid == 0 and stat.S_IMODE(info.st_mode) == 0o600
        shutil.rmtree(folder)
    assert held > 0, "the holder never got in: the case shows nothing"


READER = r"""
import os, sys
name, stop, report = sys.argv[1], sys.argv[2], sys.argv[3]
allowed = [open(p, "rb").read() for p in sys.argv[4:]]
seen, missing, bad = 0, 0, []
while not os.path.exists(stop):
    try:
        with open(name, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        missing += 1
        continue
    seen += 1
    if data not in allowed and len(bad) < 5:
        bad.append(len(data))
with open(report, "w") as f:
    f.write("%d %d %s" % (seen, missing, ",".join(map(str, bad))))
"""


def case_reader_never_sees_a_partial_font(binary, scratch, font, expected):
    folder = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(folder, "face.ttc")
    write(path, font)
    allowed = [os.path.join(scratch, "allowed-original"), os.path.join(scratch, "allowed-new")]
    write(allowed[0], font)
    write(allowed[1], expected)
    stop, report = os.path.join(scratch, "stop"), os.path.join(scratch, "report")
    reader = subprocess.Popen([sys.executable, "-c", READER, path, stop, report] + allowed)
    try:
        for _ in range(30):
            status, out, err = run_tool(binary, path)
            assert (status, out, err) == (0, b"", b""), (status, out, err)
    finally:
        open(stop, "w").close()
        reader.wait(timeout=30)
    seen, missing, bad = read(report).decode().split(" ")
    assert bad == "", "the reader saw files of %s bytes under the name" % bad
    assert int(seen) > 0 and int(missing) > 0, "the reader saw too little: %s, %s" % (seen, missing)


def case_full_file_system(binary, scratch, font, expected):
    """A tmpfs with room for the original but not a second copy."""
    require(os.geteuid() == 0, "needs root to mount a tmpfs")
    mount = tempfile.mkdtemp(dir=scratch)
    size_k = (len(font) * 3 // 2) // 1024
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % size_k, "tmpfs", mount]).returncode:
        raise Skip("mount -t tmpfs refused")
    try:
        path = os.path.join(mount, "face.ttf")
        write(path, font)
        status, out, err = run_tool(binary, path)
        assert status == 1 and out.endswith(b"\nDisk full.\r\n") and err == b"", (status, out)
        assert sorted(os.listdir(mount)) == ["face.ttf.$00"], os.listdir(mount)
        assert read(path + ".$00") == font
    finally:
        subprocess.run(["umount", mount])


def getfacl(path):
    return subprocess.run(["getfacl", "-cp", path], stdout=subprocess.PIPE,
                          check=True).stdout.decode().split()


def folder_with_default_acl(scratch, entry):
    """A 0755 folder whose default ACL hands every new file `entry`, and
    the path of a font in it; skipped where the file system takes no ACLs."""
    folder = tempfile.mkdtemp(dir=scratch)
    os.chmod(folder, 0o755)
    if subprocess.run(["setfacl", "-d", "-m", entry, folder]).returncode:
        raise Skip("this file system takes no ACLs")
    return folder, os.path.join(folder, "face.ttf")


def case_access_control_lists(binary, scratch, font, expected):
    require(os.geteuid() == 0, "needs root")
    require(shutil.which("setfacl") is not None, "setfacl not found (package acl)")
    # 1. A default ACL on the folder gives nobody rwx; the 0640 root font
    # without an ACL must not become readable by nobody.
    folder, path = folder_with_default_acl(scratch, "u:%d:rwx" % NOBODY)
    write(path, font, 0o640)
    subprocess.run(["setfacl", "-b", path], check=True)  # the font itself has none
    assert run_tool(binary, path) == (0, b"", b"")
    assert read(path) == expected
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert not any(line.startswith("user:%d" % NOBODY) for line in getfacl(path)), getfacl(path)
    assert subprocess.run(as_nobody(["cat", path]), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0, "nobody can read it"

    # 2. The original's own access ACL is kept exactly.
    os.unlink(path)
    write(path, font, 0o640)
    subprocess.run(["setfacl", "-m", "u:%d:r,g:daemon:rw" % NOBODY, path], check=True)
    before = getfacl(path)
    assert run_tool(binary, path) == (0, b"", b"")
    assert read(path) == expected and getfacl(path) == before, (getfacl(path), before)

    # 3. nobody runs on its font whose group it cannot give: the new font
    # keeps only the owner's bits and no ACL, neither the folder's default
    # one nor the original's.
    folder = nobody_folder(scratch)
    subprocess.run(["setfacl", "-d", "-m", "u:daemon:rwx", folder], check=True)
    path = os.path.join(folder, "face.ttf")
    write(path, font, 0o660)
    os.chown(path, NOBODY, 0)
    subprocess.run(["setfacl", "-m", "u:daemon:rw", path], check=True)
    assert run_tool(program_for_nobody(binary, scratch), path, user="nobody") == (0, b"", b"")
    info = os.stat(path)
    assert read(path) == expected and stat.S_IMODE(info.st_mode) == 0o600, oct(info.st_mode)
    assert (info.st_uid, info.st_gid) == (NOBODY, NOBODY)
    assert not any(line.startswith("user:") and line != "user::rw-" for line in getfacl(path)), \
        getfacl(path)


def case_flushed_before_named(binary, scratch, font, expected):
    require(shutil.which("strace") is not None, "strace not found")
    folder = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(folder, "face.ttf")
    write(path, font)
    log = os.path.join(scratch, "sync.log")
    proc = subprocess.run(["strace", "-qq", "-o", log, "-e",
                           "trace=openat,pwritev,fchmod,fsync,linkat,renameat,exit_group",
                           binary, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.returncode == 0 and read(path) == expected
    calls = [line.strip() for line in open(log)]

    def index(pattern):
        hits = [i for i, line in enumerate(calls) if re.match(pattern, line)]
        assert hits, "no %s in %s" % (pattern, calls)
        return hits

    new_file = re.search(r"O_TMPFILE.*= (\d+)$", "\n".join(calls), re.M)
    assert new_file, calls
    fd = new_file.group(1)
    directory = re.search(r'openat\(AT_FDCWD, "[^"]*", O_RDONLY\|.*O_DIRECTORY\) = (\d+)',
                          "\n".join(calls)).group(1)
    write_at = index(r"pwritev\(%s," % fd)[-1]
    access_at = index(r"fchmod\(%s," % fd)[0]
    sync_at = index(r"fsync\(%s\) += 0" % fd)[0]
    link_at = index(r"linkat\(.*\.gaspall-")[0]
    rename_at = index(r'renameat\(%s, "\.gaspall-[A-Za-z0-9]{12}", %s, "face\.ttf"\)' % (
        directory, directory))[0]
    dir_sync_at = index(r"fsync\(%s\) += 0" % directory)[0]
    exit_at = index(r"exit_group\(0\)")[0]
    # Written while only its owner may read it, then given its access,
    # flushed with that access, named, renamed, and the folder flushed.
    assert write_at < access_at < sync_at < link_at < rename_at < dir_sync_at < exit_at, calls


CONCURRENT_RUNS = 8


def concurrent_rounds(binary, folder, font, expected, rounds):
    for round_ in range(rounds):
        for entry in os.listdir(folder):
            if entry != "lost+found":
                os.unlink(os.path.join(folder, entry))
        path = os.path.join(folder, "face.ttf")
        write(path, font)
        with concurrent.futures.ThreadPoolExecutor(CONCURRENT_RUNS) as pool:
            results = list(pool.map(lambda _: run_tool(binary, path), range(CONCURRENT_RUNS)))
        names = sorted(e for e in os.listdir(folder) if e != "lost+found")
        backups = [n for n in names if re.fullmatch(r"face\.ttf\.\$[0-9A-F]{2}", n)]
        where = "round %d: %s, %s" % (round_, names, [(s, o[-40:]) for s, o, _ in results])
        assert set(names) <= set(backups) | {"face.ttf"}, where
        for status, out, err in results:
            assert err == b"" and status in (0, 1), where
            if status == 1:
                # The font gone at the move, the backup name taken by another
                # run, or the name holding another run's file by the move.
                assert out.endswith((b"\nFile not found.\r\n", b"\nI/O error -17.\r\n",
                                     b"\nI/O error -116.\r\n")), where
        contents = {n: read(os.path.join(folder, n)) for n in names}
        assert all(contents[b] in (font, expected) for b in backups), where
        assert font in contents.values(), "round %d: the original is lost" % round_
        if "face.ttf" in contents:
            assert contents["face.ttf"] == expected, where
        # Nothing under the name only when a run failed after moving it away.
        assert "face.ttf" in contents or any(s == 1 for s, _, _ in results), where


def case_concurrent_runs(binary, scratch, font, expected):
    folder = tempfile.mkdtemp(dir=scratch)
    concurrent_rounds(binary, folder, font, expected, 6)


def case_concurrent_runs_without_unnamed_files(binary, scratch, font, expected):
    with Fuse2fs(scratch) as mount:
        # The fallbacks are what this case is about: make sure they are taken.
        log = os.path.join(scratch, "fuse.log")
        probe = os.path.join(mount, "probe.ttf")
        write(probe, font)
        subprocess.run(["strace", "-qq", "-o", log, "-e", "trace=openat,renameat2", binary, probe],
                       stdout=subprocess.DEVNULL, check=True)
        trace = open(log).read()
        assert "O_TMPFILE" in trace and "EOPNOTSUPP" in trace and "RENAME_NOREPLACE) = -1 EINVAL" \
            in trace, "fuse2fs took O_TMPFILE or RENAME_NOREPLACE after all"
        concurrent_rounds(binary, mount, font, expected, 6)


ACCESS_ACL = "system.posix_acl_access"


class UnfinishedSetup:
    """A 0644 font of root's, with `acl` if given, in a folder of its own on
    the fuse2fs mount; during the hold, the run's temporary names are looked
    at and the run is killed."""

    def __init__(self, binary, mount, font, acl, nobody):
        self.base = tempfile.mkdtemp(dir=mount)  # the logs
        self.folder = os.path.join(self.base, "fonts")
        for folder in (self.base, self.folder):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o755)  # nobody may reach the files: only their access stops it
        self.path = os.path.join(self.folder, "face.ttf")
        write(self.path, font, 0o644)
        if acl:
            subprocess.run(["setfacl", "-m", acl, self.path], check=True)
        self.acl = getfacl(self.path)
        self.cmd, self.cwd, self.nobody = [binary, self.path], self.base, nobody

    def temporaries(self):
        """(name, mode, has an ACL, the errno of nobody's open) of each of
        the run's temporary names."""
        seen = []
        for name in sorted(os.listdir(self.folder)):
            if TEMPORARY_RE.fullmatch(name):
                path = os.path.join(self.folder, name)
                try:
                    os.getxattr(path, ACCESS_ACL, follow_symlinks=False)
                    acl = True
                except OSError:
                    acl = False
                seen.append((name, stat.S_IMODE(os.lstat(path).st_mode), acl,
                             self.nobody.do(["open", path])[0]))
        return seen

    def act(self, strace):
        seen = self.temporaries()
        os.kill(folder_test.tracee_of(strace), signal.SIGKILL)
        return seen


def private_problems(when, temporaries):
    if len(temporaries) != 1:
        return ["%s: %d temporary names, not the one" % (when, len(temporaries))]
    name, mode, acl, opened = temporaries[0]
    found = []
    if mode & 0o077:
        found.append("%s: the unfinished file is mode %o" % (when, mode))
    if acl:
        found.append("%s: the unfinished file has an ACL" % when)
    if opened != errno.EACCES:
        found.append("%s: nobody's open of it gave errno %d, not EACCES" % (when, opened))
    return found


def case_unfinished_file_private(binary, scratch, font, expected):
    """Where the new file has its temporary name while it is written, no one
    but its owner can open it until it is finished, nor after the run is
    killed during the write."""
    require(shutil.which("strace") is not None, "strace not found")
    require(shutil.which("setfacl") is not None, "setfacl not found (package acl)")
    # default_permissions: the kernel checks access (as on a disk), and
    # allow_other lets nobody try.
    with Fuse2fs(scratch, "fakeroot,allow_other,default_permissions") as mount:
        nobody = folder_test.Nobody()
        try:
            problems = []
            for title, acl in (("0644", None), ("0644 with an ACL", "u:%d:rw" % NOBODY)):
                def prepare(acl=acl):
                    return UnfinishedSetup(binary, mount, font, acl, nobody)

                plain = prepare()
                calls, ended = folder_test.traced_calls(plain.cmd, plain.cwd,
                                                        os.path.join(plain.base, "clean.log"))
                assert ended == (0, b"", b""), (title, ended)
                made = [re.search(r"= (\d+)$", text).group(1) for name, _, text in calls
                        if name == "openat" and "O_CREAT" in text and TEMPORARY_RE.search(text)]
                writes = [c for c in calls if made and c[0] in ("pwritev", "pwrite64", "write")
                          and fixtures.first_argument(c[2]) == made[0]]
                assert writes, "%s: the new file was not made under a temporary name: the " \
                    "case shows nothing" % title
                setup, status, out, err, during = folder_test.held_run(prepare, writes[-1])
                found = private_problems("held after the write", during)
                found += private_problems("killed", setup.temporaries())
                names = sorted(n for n in os.listdir(setup.folder) if not TEMPORARY_RE.fullmatch(n))
                if status != -signal.SIGKILL and status != 128 + signal.SIGKILL:
                    found.append("the run was not killed: exit %s" % status)
                if names != ["face.ttf.$00"]:
                    found.append("names left: %s" % names)
                elif (read(setup.path + ".$00") != font or getfacl(setup.path + ".$00") != setup.acl
                      or stat.S_IMODE(os.lstat(setup.path + ".$00").st_mode) != 0o644):
                    found.append("the original under its backup name changed")
                problems += ["%s: %s" % (title, f) for f in found]
            assert not problems, "\n    ".join([""] + problems)
        finally:
            nobody.close()


def case_unfinished_file_no_inherited_acl(binary, scratch, font, expected):
    """Where the new file has its temporary name while it is written, it
    carries no ACL that the folder's default ACL hands new files. fuse2fs
    hands none, so the temporary folder (which does) stands in for a file
    system without O_TMPFILE: its open of O_TMPFILE is refused, and the run
    is killed at its write."""
    require(shutil.which("strace") is not None, "strace not found")
    require(shutil.which("setfacl") is not None, "setfacl not found (package acl)")
    folder, path = folder_with_default_acl(scratch, "u:%d:rw" % NOBODY)
    write(path, font, 0o644)
    calls, ended = folder_test.traced_calls([binary, path], folder,
                                            os.path.join(scratch, "clean.log"))
    assert ended[0] == 0, ended
    unnamed = [number for name, number, text in calls if name == "openat" and "O_TMPFILE" in text]
    assert unnamed, "the run made no unnamed file: the case shows nothing"
    os.unlink(path + ".$00")
    write(path, font, 0o644)
    proc = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=openat,pwritev",
                           "-e", "inject=openat:error=EOPNOTSUPP:when=%d" % unnamed[0],
                           "-e", "inject=pwritev:signal=KILL", binary, path],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    leftovers = [n for n in os.listdir(folder) if TEMPORARY_RE.fullmatch(n)]
    assert len(leftovers) == 1, (proc.returncode, os.listdir(folder))
    left = os.path.join(folder, leftovers[0])
    assert stat.S_IMODE(os.lstat(left).st_mode) == 0o600, oct(os.lstat(left).st_mode)
    assert not any(line.startswith("user:%d" % NOBODY) or line.startswith("user:nobody")
                   for line in getfacl(left)), getfacl(left)


CASES = [
    ("planted symbolic link", case_planted_link, "small"),
    ("held handle", case_held_handle, "small"),
    ("reader never sees a partial font", case_reader_never_sees_a_partial_font, "collection"),
    ("full file system", case_full_file_system, "large"),
    ("access control lists", case_access_control_lists, "small"),
    ("flushed before named", case_flushed_before_named, "small"),
    ("concurrent runs", case_concurrent_runs, "small"),
    ("concurrent runs without O_TMPFILE", case_concurrent_runs_without_unnamed_files, "small"),
    ("unfinished file private without O_TMPFILE", case_unfinished_file_private, "small"),
    ("unfinished file without the folder's default ACL", case_unfinished_file_no_inherited_acl,
     "small"),
]


def main():
    # These cases run the tool under strace, where LeakSanitizer cannot work;
    # a sanitized build checks for leaks in the other tests' runs.
    os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    binary = os.path.abspath(sys.argv[1])
    built = dict(fixtures.small_fonts())
    scratch = tempfile.mkdtemp(prefix="gaspall-publish-")
    os.chmod(scratch, 0o755)
    fonts = {"small": built["built-no-gasp"], "large": built["built-large"],
             "collection": built["built-collection"]}
    uming = "/usr/share/fonts/truetype/arphic/uming.ttc"
    if os.path.isfile(uming):
        fonts["collection"] = read(uming)  # 21 MB: a wide window for the reader
    passed = failed = 0
    try:
        outputs = {k: expected_output(binary, v, scratch) for k, v in fonts.items()}
        for title, case, fixture in CASES:
            case_dir = tempfile.mkdtemp(dir=scratch)
            os.chmod(case_dir, 0o755)
            try:
                case(binary, case_dir, fonts[fixture], outputs[fixture])
                print("publish: ok: %s" % title)
                passed += 1
            except Skip as skip:
                if ON_CI:
                    print("publish: FAILED: %s: %s (required on CI)" % (title, skip))
                    failed += 1
                else:
                    print("publish: SKIPPED: %s: %s" % (title, skip))
            except Exception as error:  # an assertion, or a case that could not run
                print("publish: FAILED: %s: %s: %s" % (title, type(error).__name__, error))
                failed += 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
