#!/usr/bin/env python3
"""The lines of option runs: one line a font for every reader, whole at any
length, and a line that cannot be written seen in the exit status.

usage: lines_test.py GASPALL SOURCE_DIR

  - Names that hold a line-breaking character (U+0085, U+2028, U+2029, a C1
    control, a stray byte that is no UTF-8, a line feed, a carriage return,
    a backslash, and text that looks like an escape), all in one run: the
    output is valid UTF-8, Python's splitlines() finds exactly one line a
    font, in order, and each name read back from its line (its escapes
    undone) is the name given; the same with --json, whose objects give the
    names and backups back; and the same names found by a folder's walk,
    in the order of their bytes, each line FOLDER/NAME.
  - Arguments of 20,000 bytes and more, of plain, escaped and three-byte
    characters (a line longer than the program's 64 KiB buffer, cut there
    inside a character): each line ends with its verdict and line feed, and
    holds the whole name.
  - Standard output that refuses every write (/dev/full, a pipe nobody
    reads): an option run, --help and --version exit with status 2 whatever
    their status would have been, and the fonts are still rewritten; the
    plain run keeps its statuses.
  - Standard error that refuses every write: a run of more than one font,
    whose count goes there, exits with status 2; a run that writes nothing
    there keeps its status.
  - The location on a failed line, (at XXXXXXXX), leads addr2line to the
    check that noticed the failure, and the JSON object gives the same one.
  - Damaged fonts in one run: the reason of a failure (the check of the
    font's structure that failed) between MESSAGE and where the font is,
    the same as the JSON object's "reason"; a directory that runs past the
    end has one, a missing file none; the plain run's two-line report
    shows none.

A run of more than one font must write exactly its count on standard
error, worked out here from the verdicts the lines must have; any other
run nothing.

Prints 'N passed, M failed' at the end.
"""

import codecs
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fontbuild  # noqa: E402  (the tests' font builder)

LOCATION = rb" \(at ([0-9A-F]{8})\)"
# As the program shows a name in JSON: each byte outside well-formed UTF-8
# as one U+FFFD (Python's own "replace" gives one for a cut sequence).
codecs.register_error("each_byte", lambda e: ("\ufffd" * (e.end - e.start), e.end))
ESCAPE = re.compile(rb"\\\\|\\x([0-9A-F]{2})|(\\)|([^\\])", re.S)


def small_font():
    head = bytes.fromhex("00010000 00010000 00000000 5F0F3CF5 000B0800") + bytes(16) + \
        bytes.fromhex("0000FE0C 07D0076C 0000 0008 0002 0001 0000")
    return fontbuild.build_font([(b"head", head), (b"maxp", bytes.fromhex("00005000 0003")),
                                 (b"name", b"gaspall lines fixture")])


def unescaped(shown):
    """The bytes a line's NAME stands for: \\\\ a backslash, \\xNN a byte;
    None when a backslash starts no escape."""
    out = bytearray()
    for m in ESCAPE.finditer(shown):
        if m.group(2) is not None:
            return None
        out += bytes([int(m.group(1), 16)]) if m.group(1) else (m.group(3) or b"\\")
    return bytes(out)


def run(binary, args, cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    proc = subprocess.run([binary] + args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=stderr, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


VERDICTS = ("done", "ok", "kept", "would change", "failed", "skipped")


def count_of(verdicts):
    """Standard error of a run whose lines have these verdicts: its count
    when there is more than one line, else nothing."""
    if len(verdicts) < 2:
        return b""
    counts = tuple(sum(v == verdict for v in verdicts) for verdict in VERDICTS)
    return ("%d fonts: %d done, %d ok, %d kept, %d would change, %d failed, %d skipped\n"
            % ((len(verdicts),) + counts)).encode()


def folder_of(scratch, files):
    folder = tempfile.mkdtemp(dir=scratch)
    for name, data in files.items():
        with open(os.path.join(folder.encode(), name), "wb") as f:
            f.write(data)
    return folder


def listing(folder):
    out = {}
    for name in os.listdir(folder.encode()):
        with open(os.path.join(folder.encode(), name), "rb") as f:
            out[name] = f.read()
    return out


# ---------------------------------------------------------------- names

# Each name holds one character that some reader takes for the end of a
# line, a control, a byte that is no UTF-8, or the backslash that escapes
# start with; and the NAME its text line shows.
NAMES = [
    ("U+0085 (NEL)", b"nel\xc2\x85.ttf", rb"nel\xC2\x85.ttf"),
    ("U+2028 (line separator)", b"line\xe2\x80\xa8sep.ttf", rb"line\xE2\x80\xA8sep.ttf"),
    ("U+2029 (paragraph separator)", b"para\xe2\x80\xa9sep.ttf", rb"para\xE2\x80\xA9sep.ttf"),
    ("a C1 control, U+009B (a terminal's CSI)", b"csi\xc2\x9b31m.ttf", rb"csi\xC2\x9B31m.ttf"),
    ("a stray byte that is no UTF-8", b"stray\xff.ttf", rb"stray\xFF.ttf"),
    ("a cut UTF-8 sequence", b"cut\xe2\x80.ttf", rb"cut\xE2\x80.ttf"),
    ("an overlong form of '/'", b"over\xc0\xaf.ttf", rb"over\xC0\xAF.ttf"),
    ("a surrogate's bytes", b"sur\xed\xa0\x80.ttf", rb"sur\xED\xA0\x80.ttf"),
    ("a line feed", b"line\nfeed.ttf", rb"line\x0Afeed.ttf"),
    ("a carriage return", b"carriage\rreturn.ttf", rb"carriage\x0Dreturn.ttf"),
    ("U+001C, a separator for splitlines", b"file\x1csep.ttf", rb"file\x1Csep.ttf"),
    ("an escape and DEL", b"esc\x1b[1m\x7f.ttf", rb"esc\x1B[1m\x7F.ttf"),
    ("a backslash", b"back\\slash.ttf", rb"back\\slash.ttf"),
    ("a name that looks like an escaped line feed", b"looks\\x0Alike.ttf",
     rb"looks\\x0Alike.ttf"),
    ("U+00A0, U+00E9 and U+4E00, shown as they are", "café\u00a0一.ttf".encode(),
     "café\u00a0一.ttf".encode()),
]


def check_names_text(binary, scratch):
    font = small_font()
    folder = folder_of(scratch, {name: font for _, name, _ in NAMES})
    status, out, err = run(binary, ["--symmetric", "--"] + [n for _, n, _ in NAMES], folder)
    problems = []
    if status != 0 or err != count_of(["done"] * len(NAMES)):
        problems.append("exit %d, stderr %r" % (status, err))
    try:
        text = out.decode("utf-8")
    except UnicodeDecodeError as error:
        return problems + ["the output is no UTF-8: %s" % error]
    lines = text.splitlines()
    if len(lines) != len(NAMES):
        return problems + ["splitlines() finds %d lines for %d fonts: %r"
                           % (len(lines), len(NAMES), lines)]
    for (title, name, want), line in zip(NAMES, lines):
        shown, verdict = line.encode().rpartition(b": ")[::2]
        if verdict != b"done" or shown != want or unescaped(shown) != name:
            problems.append("%s: the line %r, not %r, gives back %r"
                            % (title, line, want, unescaped(shown)))
    state = listing(folder)
    for title, name, _ in NAMES:
        if state.get(name + b".$00") != font or state.get(name) in (None, font):
            problems.append("%s: the font was not rewritten beside its backup" % title)
    return problems


def check_names_json(binary, scratch):
    folder = folder_of(scratch, {name: small_font() for _, name, _ in NAMES})
    status, out, err = run(binary, ["--json", "--symmetric", "--"] + [n for _, n, _ in NAMES],
                           folder)
    problems = []
    if status != 0 or err != count_of(["done"] * len(NAMES)):
        problems.append("exit %d, stderr %r" % (status, err))
    lines = out.decode("utf-8", errors="replace").splitlines()
    if len(lines) != len(NAMES):
        return problems + ["splitlines() finds %d lines for %d fonts" % (len(lines), len(NAMES))]
    for (title, name, _), line in zip(NAMES, lines):
        obj = json.loads(line)
        given = bytes.fromhex(obj["name_bytes"]) if "name_bytes" in obj else obj["name"].encode()
        shown = name.decode("utf-8", errors="each_byte")
        if given != name or obj["name"] != shown or obj["backup"] != shown + ".$00":
            problems.append("%s: %r" % (title, line))
        if (obj["verdict"], obj["note"], obj["owner_changed"]) != ("done", None, False):
            problems.append("%s: verdict, note, owner_changed %r" % (
                title, (obj["verdict"], obj["note"], obj["owner_changed"])))
    return problems


def check_names_walked(binary, scratch):
    """The same names found by a folder's walk, not given: each line
    FOLDER/NAME with the same escapes, in the order of the names' bytes;
    in JSON the names given back with the folder before them."""
    font = small_font()
    folder = folder_of(scratch, {name: font for _, name, _ in NAMES})
    parent, base = os.path.split(folder)
    walked = sorted(NAMES, key=lambda row: row[1])
    status, out, err = run(binary, ["--check", "--symmetric", base], parent)
    want = b"".join(base.encode() + b"/" + shown + b": would change: none -> v1 65535:0x000F\n"
                    for _, _, shown in walked)
    problems = []
    if (status, out, err) != (1, want, count_of(["would change"] * len(NAMES))):
        problems.append("exit %d, stderr %r, stdout %r" % (status, err, out[:300]))
    status, out, err = run(binary, ["--check", "--json", "--symmetric", base + "/"], parent)
    given = []
    for line in out.decode("utf-8", errors="replace").splitlines():
        obj = json.loads(line)
        given.append(bytes.fromhex(obj["name_bytes"]) if "name_bytes" in obj
                     else obj["name"].encode())
    if status != 1 or given != [base.encode() + b"/" + name for _, name, _ in walked]:
        problems.append("--json: exit %d, names %r" % (status, given))
    if listing(folder) != {name: font for _, name, _ in NAMES}:
        problems.append("--check changed the folder")
    return problems


# ---------------------------------------------------------------- long lines

LONG = [
    # (what, the argument, the NAME its line shows)
    ("20,000 plain bytes", b"n" * 20000, b"n" * 20000),
    ("20,000 bytes each shown as \\xNN: an 80 KB line", b"\x01" * 20000, b"\\x01" * 20000),
    ("30,000 three-byte characters after a two-byte one: a character cut at the buffer's end",
     "é日本".encode() + "日本".encode() * 15000, "é日本".encode() + "日本".encode() * 15000),
]


def check_long_lines(binary, scratch):
    """Each argument fails (its name is too long for the file system); its
    line must hold the whole name and end with the verdict and a line feed,
    in text and in JSON, and the next font's line must follow."""
    folder = folder_of(scratch, {b"next.ttf": small_font()})
    count = count_of(["failed", "would change"])
    problems = []
    for what, argument, shown in LONG:
        status, out, err = run(binary, ["--check", "--", argument, "next.ttf"], folder)
        m = re.fullmatch(re.escape(shown) + rb": failed: I/O error -36\." + LOCATION +
                         rb"\nnext\.ttf: would change: none -> v0 65535:0x0003\n", out)
        if status != 2 or err != count or not m:
            problems.append("%s: exit %d, %d bytes ending %r" % (what, status, len(out), out[-80:]))
        status, out, err = run(binary, ["--check", "--json", "--", argument, "next.ttf"], folder)
        lines = out.decode("utf-8", errors="replace").splitlines()
        if status != 2 or err != count or len(lines) != 2 or not out.endswith(b"\n"):
            problems.append("%s, --json: exit %d, %d lines" % (what, status, len(lines)))
            continue
        first = json.loads(lines[0])
        if first["name"].encode() != argument \
                or first["failure"]["message"] != "I/O error -36." \
                or json.loads(lines[1])["name"] != "next.ttf":
            problems.append("%s, --json: %r" % (what, lines[0][-120:]))
    return problems


# ---------------------------------------------------------------- refused writes

def pipe_nobody_reads():
    read, write = os.pipe()
    os.close(read)
    return write


def check_refused_output(binary, scratch):
    font = small_font()
    folder = folder_of(scratch, {b"f.ttf": font})
    run(binary, ["--symmetric", "f.ttf"], folder)
    files = {b"a.ttf": font, b"b.ttf": font, b"right.ttf": listing(folder)[b"f.ttf"],
             b"right.ttf.$00": font}
    problems = []
    rows = [
        # (what, arguments, status with output written, status when it is
        #  refused, the fonts rewritten, the lines' verdicts)
        ("--symmetric, every font done", ["--symmetric", "a.ttf", "b.ttf"], 0, 2,
         [b"a.ttf", b"b.ttf"], ["done", "done"]),
        ("--json --check, every font ok", ["--json", "--check", "--symmetric", "right.ttf"],
         0, 2, [], ["ok"]),
        ("--check, every font ok, and a skipped backup",
         ["--check", "--symmetric", "right.ttf", "right.ttf.$00"], 0, 2, [], ["ok", "skipped"]),
        ("a failed font among done ones", ["--", "a.ttf", "missing.ttf", "b.ttf"], 1, 2,
         [b"a.ttf", b"b.ttf"], ["done", "failed", "done"]),
        ("--help", ["--help"], 0, 2, [], []),
        ("--version", ["--version"], 0, 2, [], []),
        ("a usage error", ["--bogus", "a.ttf"], 2, 2, [], []),
        ("the plain run, silent on success", ["a.ttf"], 0, 0, [b"a.ttf"], []),
        ("the plain run's report", ["missing.ttf"], 1, 1, [], []),
    ]
    for what, args, written, refused, rewritten, verdicts in rows:
        count = count_of(verdicts)
        for sink in ("written", "/dev/full", "a pipe nobody reads", "standard error /dev/full"):
            folder = folder_of(scratch, files)
            want_err = count
            if sink == "written":
                status, out, err = run(binary, args, folder)
                expected = written
            elif sink == "/dev/full":
                with open("/dev/full", "wb") as full:
                    status, _, err = run(binary, args, folder, stdout=full)
                expected = refused
            elif sink == "a pipe nobody reads":
                pipe = pipe_nobody_reads()
                try:
                    status, _, err = run(binary, args, folder, stdout=pipe)
                finally:
                    os.close(pipe)
                expected = refused
            else:
                # Only the count goes to standard error: a run without one
                # keeps its status.
                with open("/dev/full", "wb") as full:
                    status, _, err = run(binary, args, folder, stderr=full)
                expected, want_err = (refused if count else written), None
            state = listing(folder)
            changed = sorted(n for n in files if state.get(n) != files[n])
            backups = sorted(n[:-4] for n in state if n.endswith(b".$00") and n not in files)
            if status != expected or err != want_err or changed != rewritten \
                    or backups != rewritten:
                problems.append("%s, %s: exit %d (expected %d), stderr %r, rewritten %s"
                                % (what, sink, status, expected, err, changed))
    return problems


# ---------------------------------------------------------------- locations

def check_location(binary, source, scratch):
    """A missing font fails at the look in the run: its line's location is
    that check, by addr2line, and its JSON object gives the same digits."""
    addr2line = shutil.which("addr2line")
    if addr2line is None:
        return ["addr2line (binutils) is missing"]
    folder = folder_of(scratch, {})
    _, text, _ = run(binary, ["--check", "missing.ttf"], folder)
    _, obj, _ = run(binary, ["--check", "--json", "missing.ttf"], folder)
    m = re.fullmatch(rb"missing\.ttf: failed: File not found\." + LOCATION + rb"\n", text)
    if not m:
        return ["the line %r" % text]
    location = m.group(1).decode()
    problems = []
    if json.loads(obj)["failure"]["location"] != location:
        problems.append("the JSON location %r, the line's %s" % (obj, location))
    where = subprocess.run([addr2line, "-e", binary, "0x" + location], stdout=subprocess.PIPE,
                           universal_newlines=True).stdout.split()[0]
    path, _, line = where.rpartition(":")
    run_cc = os.path.join(source, "src", "driver", "run.cc")
    if not os.path.exists(path) or not os.path.samefile(path, run_cc) or not line.isdigit():
        return problems + ["addr2line places %s at %s, not in %s" % (location, where, run_cc)]
    with open(run_cc) as f:
        row = f.read().splitlines()[int(line) - 1]
    if "GASPALL_TRY(LookAtFont(" not in row:
        problems.append("%s is the line %r" % (location, row))
    return problems


# ---------------------------------------------------------------- reasons

def damaged_fonts():
    """(title, name, bytes or None for no file, MESSAGE, whether a reason
    must be there: True, False, or None where either is right), each a
    different check."""
    font = small_font()
    count = int.from_bytes(font[4:6], "big")
    # The last directory entry's length made to reach past the end.
    last = 12 + 16 * (count - 1)
    offset = int.from_bytes(font[last + 8:last + 12], "big")
    long_table = bytearray(font)
    long_table[last + 12:last + 16] = (len(font) - offset + 64).to_bytes(4, "big")
    return [
        ("the table directory runs past the end", b"directory.ttf", font[:12 + 16 + 4],
         b"Read beyond end of file.", True),
        ("a table that runs past the end", b"table.ttf", bytes(long_table),
         b"Read beyond end of file.", None),
        ("the offset table cut short", b"offset.ttf", font[:8], b"Read beyond end of file.", None),
        ("a missing file", b"missing.ttf", None, b"File not found.", False),
    ]


def check_reasons(binary, scratch):
    """Each damaged font's line, text and JSON, in one run: the text line is
    NAME: failed: MESSAGE[ REASON][ The font is unchanged.] (at LOCATION)
    with the JSON object's reason and location; a reason is a sentence with
    its full stop, and no two checks give the same one. The plain run on the
    font whose directory runs past the end prints its report alone."""
    cases = damaged_fonts()
    files = {name: data for _, name, data, _, _ in cases if data is not None}
    names = [name.decode() for _, name, _, _, _ in cases]
    problems = []
    folder = folder_of(scratch, files)
    _, text, _ = run(binary, ["--symmetric", "--"] + names, folder)
    _, objects, _ = run(binary, ["--symmetric", "--json", "--"] + names, folder)
    if listing(folder) != files:
        problems.append("the fonts changed: %s" % sorted(listing(folder)))
    lines, objects = text.splitlines(), objects.splitlines()
    if len(lines) != len(cases) or len(objects) != len(cases):
        return problems + ["%d lines and %d objects for %d fonts:\n%r" % (
            len(lines), len(objects), len(cases), text)]
    seen = {}
    for (title, name, data, message, wanted), line, obj in zip(cases, lines, objects):
        failure = json.loads(obj).get("failure") or {}
        reason = failure.get("reason")
        place = b"" if data is None else b" The font is unchanged."
        shown = b"" if reason is None else b" " + reason.encode()
        expected = b"%s: failed: %s%s%s (at %s)" % (
            name, message, shown, place, failure.get("location", "").encode())
        if line != expected:
            problems.append("%s: the line %r, from its JSON object %r" % (title, line, expected))
        if wanted is False and reason is not None:
            problems.append("%s: a reason, %r" % (title, reason))
        elif wanted is True and reason is None:
            problems.append("%s: no reason" % title)
        elif reason is not None and not (reason[:1].isupper() and reason.endswith(".")):
            problems.append("%s: the reason %r is no sentence with its full stop" % (title, reason))
        if reason is not None and reason in seen:
            problems.append("%s and %s: the same reason, %r" % (seen[reason], title, reason))
        seen.setdefault(reason, title)

    title, name, data, message, _ = cases[0]
    folder = folder_of(scratch, {name: data})
    status, report, _ = run(binary, [name.decode()], folder)
    if status != 1 or not re.fullmatch(rb"Exception EInOutError in module gaspall at [0-9A-F]{8}"
                                       rb"\.\n" + re.escape(message) + rb"\r\n", report):
        problems.append("%s, the plain run: exit %d, %r" % (title, status, report))
    return problems


# ---------------------------------------------------------------- no hints on Linux

NOBODY = 65534


def no_hint_cases(scratch):
    """A folder, and (title, the name given, its code, MESSAGE, PLACE) of
    failures whose codes the Windows build gives plain words (3, 5) or
    whose errno is one of them (EIO, 5, shown as -5): the Linux lines have
    none."""
    folder = folder_of(scratch, {b"f.ttf": small_font(), b"locked.ttf": small_font()})
    return folder, [
        ("a missing folder (ENOENT)", "nofolder/f.ttf", 3, b"Invalid filename.", b""),
        ("a file where a folder should be (ENOTDIR)", "f.ttf/f.ttf", 3,
         b"Invalid filename.", b""),
        ("a font the run may not replace (EACCES)", "locked.ttf", 5,
         b"File access denied.", b" The font is unchanged."),
        ("a read that fails (EIO)", "/proc/self/mem", -5, b"I/O error -5.",
         b" The font is unchanged."),
    ]


def check_no_hints(binary, scratch):
    """Each failure above in one run, in text and JSON: the text line is
    NAME: failed: MESSAGE[ PLACE] (at LOCATION), nothing in parentheses
    after MESSAGE, and the JSON object's hint is null. The folder takes no
    new name; as root the runs are uid 65534's, which it binds."""
    folder, cases = no_hint_cases(scratch)
    names = [name for _, name, _, _, _ in cases]
    command = [binary]
    if os.geteuid() == 0:
        # A copy of the program that uid 65534 can reach.
        program = os.path.join(folder_of(scratch, {}), "gaspall")
        shutil.copyfile(binary, program)
        for path in (scratch, os.path.dirname(program), folder):
            os.chmod(path, 0o755)
        os.chmod(program, 0o755)
        command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                   program]
    os.chmod(folder, 0o555)
    try:
        _, text, _ = run(command[0], command[1:] + ["--symmetric", "--"] + names, folder)
        _, objects, _ = run(command[0], command[1:] + ["--symmetric", "--json", "--"] + names,
                            folder)
    finally:
        os.chmod(folder, 0o755)
    lines, objects = text.splitlines(), objects.splitlines()
    if len(lines) != len(cases) or len(objects) != len(cases):
        return ["%d lines and %d objects for %d fonts:\n%r" % (
            len(lines), len(objects), len(cases), text)]
    problems = []
    for (title, name, code, message, place), line, obj in zip(cases, lines, objects):
        failure = json.loads(obj).get("failure") or {}
        expected = b"%s: failed: %s%s (at %s)" % (
            name.encode(), message, place, failure.get("location", "").encode())
        if line != expected:
            problems.append("%s: the line %r, not %r" % (title, line, expected))
        got = [failure.get(k) for k in ("code", "message", "hint")]
        if got != [code, message.decode(), None]:
            problems.append("%s: code, message and hint %r" % (title, got))
    return problems


def main():
    binary = os.path.abspath(sys.argv[1])
    source = os.path.abspath(sys.argv[2])
    scratch = tempfile.mkdtemp(prefix="gaspall-lines-")
    passed = failed = 0
    try:
        for title, check in [
                ("names that break lines or are no UTF-8: one text line a font, read back",
                 lambda: check_names_text(binary, scratch)),
                ("the same names in JSON: one object a line, read back",
                 lambda: check_names_json(binary, scratch)),
                ("the same names found by a folder's walk, in text and JSON",
                 lambda: check_names_walked(binary, scratch)),
                ("a line of any length ends with its verdict and line feed",
                 lambda: check_long_lines(binary, scratch)),
                ("a refused line or count makes the status 2, the fonts still rewritten",
                 lambda: check_refused_output(binary, scratch)),
                ("a line's location is the check that failed, in text and JSON",
                 lambda: check_location(binary, source, scratch)),
                ("a damaged font's reason, in text and JSON; none in the plain run's report",
                 lambda: check_reasons(binary, scratch)),
                ("no plain-words hint on Linux, for codes 3, 5 and -5, in text and JSON",
                 lambda: check_no_hints(binary, scratch))]:
            problems = check()
            print("lines: %s: %s" % ("FAILED" if problems else "ok", title))
            for problem in problems:
                print("  " + problem)
            failed += bool(problems)
            passed += not problems
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
