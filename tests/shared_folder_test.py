#!/usr/bin/env python3
"""A font in a folder its group shares, rewritten by another member.

usage: shared_folder_test.py GASPALL

Run as root (CI is). Two users, gaspall-first and gaspall-second, are both
in the group gaspall-shared, and gaspall-first alone is in gaspall-own
(made here when missing, and put right when not so). A setgid 2775 folder
of gaspall-shared holds A.ttf, gaspall-first's 0664 font; gaspall-second
runs a copy of the program there, and cannot give the new font to
gaspall-first:

  - A.ttf of gaspall-shared with an ACL entry (u:daemon:r): --symmetric
    --json, the plain run and --no-backup are done; the new font is the
    runner's, of gaspall-shared, 0664, with exactly the ACL it had (getfacl),
    and gaspall-first reads and writes it through the group; the option
    runs' lines say the owner changed; the backup, where kept, is the
    original entry (inode, owner, group, mode, ACL, bytes);
  - A.ttf of gaspall-own, which the runner is not in, writable by the runner
    through an ACL entry (u:gaspall-second:rw): the group cannot be given,
    so --symmetric --json fails with "File access denied." (code 5) and
    leaves the folder exactly as it was, and the plain run, which has moved
    the font already, gives the new font its owner's bits alone and no ACL,
    the original under the backup name.

Skipped without root, setpriv or setfacl, or where the temporary folder
takes no ACL, except on CI (CI=true), where that fails.
Prints 'N passed, M failed' at the end.
"""

import collections
import grp
import hashlib
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_injection_test as fi  # noqa: E402  (the fixture fonts)

ON_CI = os.environ.get("CI") == "true"
FIRST, SECOND = "gaspall-first", "gaspall-second"
SHARED, OWN = "gaspall-shared", "gaspall-own"
ACCESS_ACL = "system.posix_acl_access"
FONT = "A.ttf"
BACKUP = FONT + ".$00"


class Skip(Exception):
    pass


def require(condition, what):
    if not condition:
        raise Skip(what)


def as_user(name, args):
    """`args` run as user `name` with that user's groups."""
    return ["setpriv", "--reuid=%s" % name, "--regid=%s" % name, "--init-groups"] + args


def members(group):
    return set(grp.getgrnam(group).gr_mem)


def make_users():
    """The two users and two groups, each user in the groups the test says,
    whatever an earlier run or anyone else left."""
    for group in (SHARED, OWN):
        subprocess.run(["groupadd", "-f", group], check=True)
    for user in (FIRST, SECOND):
        try:
            pwd.getpwnam(user)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--user-group",
                            "--shell", "/usr/sbin/nologin", user], check=True)
    subprocess.run(["usermod", "-a", "-G", "%s,%s" % (SHARED, OWN), FIRST], check=True)
    subprocess.run(["usermod", "-a", "-G", SHARED, SECOND], check=True)
    if SECOND in members(OWN):
        subprocess.run(["gpasswd", "-d", SECOND, OWN], check=True, stdout=subprocess.DEVNULL)
    if not ({FIRST, SECOND} <= members(SHARED) and FIRST in members(OWN)
            and SECOND not in members(OWN)):
        raise AssertionError("the users are not in the groups the test needs")


def getfacl(path):
    return subprocess.run(["getfacl", "-cp", path], stdout=subprocess.PIPE, check=True,
                          text=True).stdout.splitlines()


def has_acl(path):
    try:
        os.getxattr(path, ACCESS_ACL, follow_symlinks=False)
        return True
    except OSError:
        return False


def entry(path):
    """Owner, group, mode, inode, bytes and ACL of a file."""
    info = os.lstat(path)
    with open(path, "rb") as f:
        body = f.read()
    return (info.st_uid, info.st_gid, info.st_mode, info.st_ino, body, getfacl(path))


def folder_entries(folder):
    return {name: entry(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


def first_reads_and_writes(path, body):
    """Whether gaspall-first can open `path` for reading and writing and
    reads `body` from it."""
    check = ("import hashlib, sys; f = open(sys.argv[1], 'r+b'); "
             "print(hashlib.sha256(f.read()).hexdigest())")
    proc = subprocess.run(as_user(FIRST, [sys.executable, "-I", "-c", check, path]), cwd="/",
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    return proc.returncode == 0 and proc.stdout.strip() == hashlib.sha256(body).hexdigest()


# group: the font's group. acl: its one ACL entry (the runner's, where the
# group keeps the runner out). args: the run's options. outcome: "kept" (the
# new font has the original's group, bits and ACL), "refused" (nothing
# changed) or "owner only" (the new font has the owner's bits and no ACL).
Row = collections.namedtuple("Row", "title group acl args outcome")
ROWS = [
    Row("the shared group, --symmetric --json", SHARED, "u:daemon:r", ["--symmetric", "--json"],
        "kept"),
    Row("the shared group, the plain run", SHARED, "u:daemon:r", [], "kept"),
    Row("the shared group, --no-backup", SHARED, "u:daemon:r", ["--no-backup"], "kept"),
    Row("a group the runner is not in, --symmetric --json", OWN, "u:%s:rw" % SECOND,
        ["--symmetric", "--json"], "refused"),
    Row("a group the runner is not in, the plain run", OWN, "u:%s:rw" % SECOND, [],
        "owner only"),
]


def clean_output(binary, args, original, scratch):
    """What root's run with `args` makes of a copy of `original`."""
    folder = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(folder, FONT)
    with open(path, "wb") as f:
        f.write(original)
    proc = subprocess.run([binary] + [a for a in args if a != "--json"] + [path],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    if proc.returncode or proc.stderr:
        raise AssertionError("clean run %s failed: %r %r" % (args, proc.stdout, proc.stderr))
    with open(path, "rb") as f:
        result = f.read()
    shutil.rmtree(folder)
    return result


def line_problems(row, status, out, err, runner):
    """What is wrong with the run's exit and its line."""
    found = ["stderr %r" % err[:200]] if err else []
    note = "owner now uid %d" % runner
    if row.outcome == "refused":
        line = json.loads(out) if status == 1 and out.count(b"\n") == 1 else {}
        failure = line.get("failure") or {}
        if (line.get("verdict"), failure.get("code"), failure.get("message")) != (
                "failed", 5, "File access denied."):
            found.append("exit %s, %r: not failed with File access denied." % (status, out))
        return found
    if status != 0:
        return found + ["exit %s, %r" % (status, out)]
    if not row.args:
        if out:
            found.append("the plain run printed %r" % out)
    elif "--json" in row.args:
        line = json.loads(out)
        if (line.get("verdict"), line.get("owner_changed"), line.get("note"),
                line.get("backup")) != ("done", True, note, BACKUP):
            found.append("the line is not done, owner changed, backup %s: %r" % (BACKUP, out))
    elif out != ("%s: done (%s)\n" % (FONT, note)).encode():
        found.append("the line is not done with the owner's note: %r" % out)
    return found


def run_row(binary, scratch, row, original):
    """One row: the folder made, gaspall-second's run, the files checked."""
    expected = clean_output(binary, row.args, original, scratch)
    base = tempfile.mkdtemp(dir=scratch)
    os.chmod(base, 0o755)
    program = os.path.join(base, "gaspall")
    shutil.copy(binary, program)
    os.chmod(program, 0o755)
    folder = os.path.join(base, "shared")
    os.mkdir(folder)
    os.chown(folder, 0, grp.getgrnam(SHARED).gr_gid)
    os.chmod(folder, 0o2775)
    path = os.path.join(folder, FONT)
    with open(path, "wb") as f:
        f.write(original)
    os.chown(path, pwd.getpwnam(FIRST).pw_uid, grp.getgrnam(row.group).gr_gid)
    os.chmod(path, 0o664)
    subprocess.run(["setfacl", "-m", row.acl, path], check=True)
    before = folder_entries(folder)
    runner = pwd.getpwnam(SECOND).pw_uid
    proc = subprocess.run(as_user(SECOND, [program] + row.args + [FONT]), cwd=folder,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    found = line_problems(row, proc.returncode, proc.stdout, proc.stderr, runner)
    after = folder_entries(folder)
    if row.outcome == "refused":
        if after != before:
            found.append("the folder changed: %s" % sorted(after))
        return found
    kept_backup = "--no-backup" not in row.args
    names = [FONT, BACKUP] if kept_backup else [FONT]
    if sorted(after) != names:
        return found + ["the folder holds %s, not %s" % (sorted(after), names)]
    if kept_backup and after[BACKUP] != before[FONT]:
        found.append("the backup is not the original as it was")
    uid, gid, mode, _, body, acl = after[FONT]
    original_uid, original_gid, original_mode, _, _, original_acl = before[FONT]
    if (uid, body) != (runner, expected):
        found.append("the name does not hold the runner's new font (owner %d)" % uid)
    if row.outcome == "kept":
        if (gid, stat.S_IMODE(mode), acl) != (original_gid, stat.S_IMODE(original_mode),
                                              original_acl):
            found.append("the new font has group %d, mode %o, ACL %s; the original %d, %o, %s"
                         % (gid, stat.S_IMODE(mode), acl, original_gid,
                            stat.S_IMODE(original_mode), original_acl))
        if not first_reads_and_writes(path, expected):
            found.append("gaspall-first cannot read and write the new font")
    else:
        if stat.S_IMODE(mode) != stat.S_IMODE(original_mode) & 0o700 or has_acl(path):
            found.append("the new font has mode %o%s, not the owner's bits alone" % (
                stat.S_IMODE(mode), " and an ACL" if has_acl(path) else ""))
    return found


def main():
    binary = os.path.abspath(sys.argv[1])
    scratch = None
    try:
        require(os.geteuid() == 0, "needs root")
        require(shutil.which("setpriv") is not None, "setpriv not found")
        require(shutil.which("setfacl") is not None, "setfacl not found (package acl)")
        scratch = tempfile.mkdtemp(prefix="gaspall-shared-")
        os.chmod(scratch, 0o755)
        probe = os.path.join(scratch, "probe")
        open(probe, "w").close()
        require(subprocess.run(["setfacl", "-m", "u:daemon:r", probe],
                               stderr=subprocess.DEVNULL).returncode == 0,
                "the temporary folder takes no ACL")
    except Skip as skip:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
        print("shared_folder: %s: %s" % ("FAILED" if ON_CI else "SKIPPED", skip))
        print("0 passed, %d failed" % (1 if ON_CI else 0))
        return 1 if ON_CI else 0
    passed = failed = 0
    try:
        make_users()
        original = dict(fi.small_fonts())["built-no-gasp"]
        for row in ROWS:
            try:
                found = run_row(binary, scratch, row, original)
            except Exception as error:  # a row that could not run
                found = ["%s: %s" % (type(error).__name__, error)]
            if found:
                print("shared_folder: FAILED: %s: %s" % (row.title, "; ".join(found)))
                failed += 1
            else:
                print("shared_folder: ok: %s (%s)" % (row.title, row.outcome))
                passed += 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
